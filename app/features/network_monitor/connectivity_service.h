#pragma once

#include "core/utils/signal.h"

#include <QList>
#include <QObject>

#include <memory>

namespace nimbra {

// The kinds of connection the system reports as present.
enum class ConnectivityKind { bluetooth, wifi, ethernet, mobile, none, vpn, other };

// The system's connectivity: every change as the list of connection kinds present.
class AbstractConnectivityService {
public:
    virtual ~AbstractConnectivityService() = default;
    virtual Signal<QList<ConnectivityKind>> &connectivityChanges() = 0;
};

// Qt's network information backend. It reports the current kinds once after creation
// (on the event loop, so listeners added right after creation receive it) and again on
// every change of reachability or transport medium. Qt reports one transport medium and
// no VPN, so a list holds one kind: `none` when offline, else the medium (`other` when
// unknown). Where no backend is available the list [other] is reported once.
class QtConnectivityService final : public AbstractConnectivityService {
public:
    QtConnectivityService();
    ~QtConnectivityService() override;
    QtConnectivityService(const QtConnectivityService &) = delete;
    QtConnectivityService &operator=(const QtConnectivityService &) = delete;

    Signal<QList<ConnectivityKind>> &connectivityChanges() override { return changes_; }
    bool hasBackend() const { return hasBackend_; }

private:
    QList<ConnectivityKind> currentKinds() const;
    void report();

    Signal<QList<ConnectivityKind>> changes_;
    std::unique_ptr<QObject> context_;  // its connections and queued calls end with it
    bool hasBackend_ = false;
};

}  // namespace nimbra
