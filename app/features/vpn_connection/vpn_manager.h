#pragma once

#include "core/utils/signal.h"
#include "domain/vpn_configuration.h"
#include "domain/fetched_url.h"
#include "domain/connection_status.h"
#include "domain/ping_result.h"
#include "domain/status_message.h"

#include "core/async/lifetime.h"
#include "core/async/scheduler.h"
#include "core/preferences/routing_settings.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

class AbstractSecureStorage;
class AbstractServerSource;
class AbstractSystemProxyService;
class AbstractTimerControl;
class AbstractTimerFactory;
class AbstractVpnConfigRepository;
class EventBus;
class Logger;
class Preferences;
class Scheduler;
class SingboxService;

// The delays of a group's members and the fastest of them.
struct ServerPingResolution {
    QMap<QString, PingResult> memberPings;
    std::optional<PingResult> result;
};

using PartialPingListener = std::function<void(const QMap<QString, PingResult> &partial)>;

// Whether connecting to the server whose first configuration is `serverUrl` opens a TUN
// device: a share link always does (the compact form the core expands has no other
// inbound), a complete configuration as the tunnel mode says.
bool connectionUsesTun(const QString &serverUrl, TunnelMode mode);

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

class VpnManager final : public AbstractVpnManager {
public:
    // A core that never confirms a disconnect is declared disconnected after this.
    static constexpr std::chrono::milliseconds kDisconnectWatchdog{15'000};

    struct Dependencies {
        std::shared_ptr<SingboxService> core;
        std::shared_ptr<AbstractTimerFactory> timers;
        std::shared_ptr<AbstractVpnConfigRepository> configs;
        std::shared_ptr<AbstractServerSource> servers;
        std::shared_ptr<Preferences> preferences;
        std::shared_ptr<AbstractSecureStorage> secureStorage;
        std::shared_ptr<AbstractSystemProxyService> systemProxy;
        std::shared_ptr<Logger> logger;
        std::shared_ptr<EventBus> eventBus;
        std::shared_ptr<Scheduler> scheduler;
    };
    explicit VpnManager(Dependencies dependencies);
    ~VpnManager() override;

    QCoro::Task<> init() override;
    QCoro::Task<> enableVpn() override;
    QCoro::Task<> disableVpn() override;
    QCoro::Task<> restartVpn() override;
    QCoro::Task<> subscribeToVpnState() override;
    QCoro::Task<> reconcileRunningState() override;
    Signal<StatusMessage> &subscribeToStats() override { return stats_; }
    void resumeTimer() override;
    ConnectionStatus currentStatus() const override { return state_->status; }
    QCoro::Task<QMap<QString, PingResult>> getServersPing(QList<VpnConfiguration> configurations,
                                                          PartialPingListener onPartial = {}) override;
    QCoro::Task<ServerPingResolution> resolveServerPing(VpnConfiguration configuration, QList<VpnConfiguration> all,
                                                        PartialPingListener onBest = {}) override;
    void setPartialPingListener(PartialPingListener listener) override { state_->partialListener = std::move(listener); }
    QCoro::Task<QString> getLinkHost(QString link) override;
    QCoro::Task<> testLink(QString link) override;
    QCoro::Task<FetchedUrl> fetchUrlViaVpn(QString url, QMap<QString, QString> headers) override;
    bool consumePendingTileConnect() override { return std::exchange(state_->pendingTileConnect, false); }
    // A connect the command line asked for ("--connect"): the home screen makes it once
    // it is ready, as it does a waiting tile request.
    void requestConnectAtStart() { state_->pendingTileConnect = true; }

    bool isBusy() const { return state_->busy; }

private:
    // Everything a running coroutine or a stream callback touches, shared so that it
    // stays valid however the manager's life ends.
    struct State {
        ConnectionStatus status = ConnectionStatus::Disconnected;
        bool busy = false;
        bool pendingTileConnect = false;
        std::shared_ptr<AbstractTimerControl> activeTimer;
        TimerHandle watchdog;
        PartialPingListener partialListener;
        Subscription stateSubscription;
        // The manager's own life: the state outlives it in coroutines that finish after it.
        LifetimeToken manager;
        // The core refused the last start: its own Connecting and Disconnected frames for
        // that attempt may still come in, and are no new attempt.
        bool startRefused = false;
        // What this manager last put on the bus; forgotten when a connect or disconnect
        // begins, as the caller announces that change itself.
        std::optional<ConnectionStatus> announced;
        // A disconnect the user asked for since the last connect; any other one ending a
        // running tunnel is the core's own doing.
        bool stopRequested = false;
        bool wasConnected = false;
        // The core's recent log lines, where it names why it dropped a tunnel.
        std::function<QCoro::Task<QString>()> readCoreLog;
    };
    struct StateQueue {
        std::deque<ConnectionStatus> pending;
        std::optional<ConnectionStatus> last;
        bool draining = false;
    };
    // Fires VpnStateChanged unless the same status was the last this manager fired.
    static void announce(const Dependencies &d, State &state, ConnectionStatus status);
    static QCoro::Task<> handleStatus(Dependencies d, std::shared_ptr<State> state, ConnectionStatus status);
    static QCoro::Task<> drainStates(std::shared_ptr<StateQueue> queue, std::weak_ptr<State> weak, Dependencies d);
    static QCoro::Task<> syncSystemProxy(Dependencies d, bool connected);
    static QCoro::Task<> reportTunnelLoss(Dependencies d, std::shared_ptr<State> state);

    Dependencies d_;
    Lifetime lifetime_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    Signal<StatusMessage> stats_;
};

}  // namespace nimbra
