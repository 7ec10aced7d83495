#pragma once

#include "core/utils/signal.h"
#include "features/network_monitor/connectivity_service.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace nimbra {

enum class NetworkType { other, vpn, mobile, wifi, ethernet };
QString networkTypeName(NetworkType type);  // "other", "vpn", ...

// The kind of network the device uses now.
class AbstractNetworkMonitor {
public:
    virtual ~AbstractNetworkMonitor() = default;
    // Each new network type; an unchanged one is not published again.
    virtual Signal<NetworkType> &networkTypeChanges() = 0;
    // The last published type; none before the first report.
    virtual std::optional<NetworkType> currentNetworkType() const = 0;
};

// Follows the connectivity service from its creation on.
class NetworkMonitor final : public AbstractNetworkMonitor {
public:
    explicit NetworkMonitor(std::shared_ptr<AbstractConnectivityService> connectivity);

    Signal<NetworkType> &networkTypeChanges() override { return changes_; }
    std::optional<NetworkType> currentNetworkType() const override { return current_; }

    // The first kind present, checking other, vpn, mobile, wifi, ethernet in this order;
    // `other` when none of them is present (an empty list included).
    static NetworkType networkTypeFor(const QList<ConnectivityKind> &kinds);

private:
    void onConnectivity(const QList<ConnectivityKind> &kinds);

    std::shared_ptr<AbstractConnectivityService> connectivity_;
    Signal<NetworkType> changes_;
    std::optional<NetworkType> current_;
    Subscription subscription_;
};

}  // namespace nimbra
