#pragma once

#include "core/utils/signal.h"
#include "features/servers/vpn_configuration.h"
#include "features/singbox/connection_status.h"
#include "features/singbox/ping_result.h"
#include "features/singbox/status_message.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace nimbra {

// The answer of an HTTP GET made through the tunnel.
struct FetchedUrl {
    QString body;
    QMap<QString, QString> responseHeaders;
    int statusCode = 0;
};

// The delays of a group's members and the fastest of them.
struct ServerPingResolution {
    QMap<QString, PingResult> memberPings;
    std::optional<PingResult> result;
};

using PartialPingListener = std::function<void(const QMap<QString, PingResult> &partial)>;

// The single owner of the tunnel's life: turns a connect request into a configuration
// and a core start, follows the core's state, drives the connection timer and the
// system proxy, and fronts the delay tests of servers.
class AbstractVpnManager {
public:
    virtual ~AbstractVpnManager() = default;

    virtual QCoro::Task<> init() = 0;
    // Never throws; failures end with VpnStateChanged(Disconnected) on the bus.
    virtual QCoro::Task<> enableVpn() = 0;
    virtual QCoro::Task<> disableVpn() = 0;
    virtual QCoro::Task<> restartVpn() = 0;
    // Starts following the core's state stream; VpnStateChanged is fired for each change.
    virtual QCoro::Task<> subscribeToVpnState() = 0;
    virtual QCoro::Task<> reconcileRunningState() = 0;
    // Traffic figures of the core (none on the desktop).
    virtual Signal<StatusMessage> &subscribeToStats() = 0;
    virtual void resumeTimer() = 0;
    virtual ConnectionStatus currentStatus() const = 0;

    // Delays by server tag; `onPartial` receives results as they arrive.
    virtual QCoro::Task<QMap<QString, PingResult>> getServersPing(QList<VpnConfiguration> configurations,
                                                                  PartialPingListener onPartial = {}) = 0;
    virtual QCoro::Task<ServerPingResolution> resolveServerPing(VpnConfiguration configuration,
                                                                QList<VpnConfiguration> all,
                                                                PartialPingListener onBest = {}) = 0;
    virtual void setPartialPingListener(PartialPingListener listener) = 0;
    virtual QCoro::Task<QString> getLinkHost(QString link) = 0;
    virtual QCoro::Task<> testLink(QString link) = 0;
    virtual QCoro::Task<FetchedUrl> fetchUrlViaVpn(QString url, QMap<QString, QString> headers) = 0;
    virtual bool consumePendingTileConnect() = 0;
};

}  // namespace nimbra
