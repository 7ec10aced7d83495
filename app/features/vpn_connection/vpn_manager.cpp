/*
 * Drives the tunnel's life for the desktop app: connect and disconnect requests become a
 * configuration and a core start or stop, and the core's state stream is followed to run the
 * connection timer, the system proxy and the bus events. Everything that outlives a single call
 * lives in the shared State, which coroutines and stream callbacks hold by shared or weak pointer
 * and check against the manager's lifetime token. State frames from the core are queued and
 * handled one at a time by drainStates, which filters stale frames before handleStatus acts on
 * them. announce keeps VpnStateChanged from repeating a status. subscribeToVpnState must run
 * before state changes are followed or a core log can be read for a dropped tunnel.
 */
#include "features/vpn_connection/vpn_manager.h"

#include "core/async/task_utils.h"
#include "domain/error.h"
#include "core/event_bus/event_bus.h"
#include "domain/connection_events.h"
#include "domain/ping_result.h"
#include "core/logger/log_masking.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/utils/utils.h"
#include "features/vpn_config/server_source.h"
#include "features/singbox/command_clients.h"
#include "features/singbox/singbox_service.h"
#include "features/system_proxy/system_proxy_service.h"
#include "features/timer/timer_factory.h"
#include "features/vpn_config/vpn_config_helpers.h"
#include "features/vpn_config/vpn_config_repository.h"

#include <deque>

namespace nimbra {

namespace {

// Keys of a delay payload that are not servers; the rest re-keyed by server tag.
QMap<QString, PingResult> byServerTag(const QMap<QString, PingResult> &results) {
    // Drops the "_logs" and "error" keys and re-keys the rest by the tag taken from each URL. Two
    // URLs with the same tag collapse into one entry: the one later in key order replaces the
    // earlier.
    QMap<QString, PingResult> byTag;
    for (auto it = results.cbegin(); it != results.cend(); ++it) {
        if (it.key() == QLatin1String("_logs") || it.key() == QLatin1String("error")) continue;
        byTag.insert(Utils::extractTagFromUrl(it.key()), it.value());
    }
    return byTag;
}

// Builds the "{name: PingResult(...), ...}" text for the log, with each server name passed through
// maskServerName.
QString describeMap(const QMap<QString, PingResult> &results) {
    QStringList parts;
    for (auto it = results.cbegin(); it != results.cend(); ++it) {
        parts.append(QStringLiteral("%1: PingResult(delay: %2, method: %3)").arg(maskServerName(it.key()), it->delay, it->method));
    }
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

}  // namespace

// Gives the shared state a token of this object's life, so work that finishes after destruction
// can see that the manager is gone through manager.expired().
VpnManager::VpnManager(Dependencies dependencies) : d_(std::move(dependencies)) { state_->manager = lifetime_.token(); }

// Ending the lifetime first makes any running drain loop stop at its next value. The watchdog and
// the subscription live in the shared State, which may outlive this object, so they are cancelled
// explicitly.
VpnManager::~VpnManager() {
    lifetime_.end();
    state_->watchdog.cancel();
    state_->stateSubscription.cancel();
}

QCoro::Task<> VpnManager::init() {
    // A copy of the dependencies keeps every service alive across the coroutine's suspensions,
    // even if the manager is destroyed meanwhile; the other coroutines copy them for the same
    // reason.
    const Dependencies d = d_;
    // A proxy left pointing at a dead core by an earlier run that crashed would cut the
    // machine off; clear it before anything else, whatever the core then reports.
    co_await d.systemProxy->disable();
    co_await d.core->init();
}

QCoro::Task<> VpnManager::reconcileRunningState() {
    // The desktop core does not report a tunnel left by an earlier process.
    (void)d_.core->getVpnState();
    co_return;
}

void VpnManager::resumeTimer() {
    d_.logger->info(QStringLiteral("Try to resume timer"));
    // Replaces the active timer with a fresh normal timer and starts it without awaiting. The
    // timer it replaces is not stopped here.
    state_->activeTimer = d_.timers->getTimer(TimerType::normal);
    spawn(state_->activeTimer->start());
}

QCoro::Task<> VpnManager::enableVpn() {
    const Dependencies d = d_;
    auto state = state_;
    // enableVpn and disableVpn share this flag, so a second request of either kind made while one
    // runs returns at once and does nothing.
    if (state->busy) co_return;
    state->busy = true;
    // Each connect starts fresh. This attempt's own Connecting frames are shown again. A later
    // drop counts as the core's doing. The next status is announced even if it equals the last one
    // fired.
    state->startRefused = false;
    state->stopRequested = false;
    state->announced.reset();
    d.logger->info(QStringLiteral("Try to enable VPN"));
    try {
        // exchange empties the field first, so handleStatus cannot stop the same timer a second
        // time.
        const std::shared_ptr<AbstractTimerControl> previous = std::exchange(state->activeTimer, nullptr);
        if (previous) co_await previous->stop();
        co_await d.preferences->removeTimerStartTime();

        std::optional<QString> config;
        bool fullJson = false;
        // Three cases. With no selected server, the config stays empty and the attempt ends
        // Disconnected. A complete configuration loads the subscription JSON and later goes
        // through startJson. Any other link builds the compact form, serialises it with dumpJson
        // and goes through start.
        const std::optional<QString> url = co_await d.configs->getSelectedServerConfigUrl();
        if (!url) {
            d.logger->error(QStringLiteral("No server selected"));
        } else if (isCompleteConfiguration(*url)) {
            config = co_await d.configs->loadFullJsonConfig();
            fullJson = true;
            if (!config) d.logger->error(QStringLiteral("Failed to load full JSON config from subscription"));
        } else {
            d.logger->info(QStringLiteral("Building legacy URL config"));
            const OstrelConfig compact = co_await d.configs->loadConfig();
            config = dumpJson(compact.toJson());
        }
        // This path returns early, past the busy reset at the end, so it announces Disconnected
        // and clears busy itself.
        if (!config) {
            d.logger->error(QStringLiteral("Cannot enable VPN: failed to build config"));
            announce(d, *state, ConnectionStatus::Disconnected);
            state->busy = false;
            co_return;
        }
        if (fullJson) {
            co_await d.core->startJson(*config);
        } else {
            co_await d.core->start(*config);
        }
    } catch (const std::exception &error) {
        // startRefused makes drainStates ignore the refused attempt's Connecting frames that may
        // still arrive. The failure is fired as VpnStartFailed with the code and message that
        // Error::from derives from the exception.
        const std::exception_ptr failure = std::current_exception();
        d.logger->error(QStringLiteral("Failed to enable VPN"), describeException(failure));
        const Error refusal = Error::from(error);
        state->startRefused = true;
        announce(d, *state, ConnectionStatus::Disconnected);
        d.eventBus->fire(VpnStartFailed(refusal.code(), refusal.message()));
    }
    state->busy = false;
}

QCoro::Task<> VpnManager::disableVpn() {
    const Dependencies d = d_;
    auto state = state_;
    if (state->busy) co_return;
    state->busy = true;
    // Set before the stop so that the Disconnected that follows is not reported as a tunnel loss,
    // and so that a Connected still being handled clears the proxy it has just set.
    state->stopRequested = true;
    state->announced.reset();
    d.logger->info(QStringLiteral("Try to disable VPN"));
    // A failed stop is held rather than thrown, so the proxy is still cleared and busy reset
    // before the caller sees the error.
    std::exception_ptr failure;
    try {
        co_await d.core->stop();
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    // The mixed inbound went with the core, so the desktop's proxy goes now rather than
    // when the state stream confirms: closing the window turns the VPN off and ends the
    // process at once, before that confirmation, and would leave the proxy on a dead port.
    // A failed stop clears it too: the process may be about to end all the same.
    try {
        co_await d.systemProxy->disable();
    } catch (const std::exception &) {
        d.logger->error(QStringLiteral("Failed to clear the system proxy: ") + describeException(std::current_exception()));
    }
    state->busy = false;
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> VpnManager::restartVpn() {
    const Dependencies d = d_;
    d.logger->info(QStringLiteral("Restarting VPN tunnel for server switch"));
    // If disableVpn throws, enableVpn never runs. If a request is already busy, the disable does
    // nothing, and the enable that follows a second later is refused too if that request is still
    // running.
    co_await disableVpn();
    co_await d.scheduler->delay(std::chrono::seconds(1));
    co_await enableVpn();
}

// Reads the selected server again at call time. The proxy is turned on only for a complete
// configuration; every other case clears it.
QCoro::Task<> VpnManager::syncSystemProxy(Dependencies d, bool connected) {
    if (!connected) {
        co_await d.systemProxy->disable();
        co_return;
    }
    const std::optional<QString> url = co_await d.configs->getSelectedServerConfigUrl();
    if (url && isCompleteConfiguration(*url)) {
        co_await d.systemProxy->enable();
    } else {
        d.logger->info(QStringLiteral("System proxy skipped: link configs carry no mixed inbound"));
        co_await d.systemProxy->disable();
    }
}

QCoro::Task<> VpnManager::handleStatus(Dependencies d, std::shared_ptr<State> state, ConnectionStatus status) {
    // A newer status supersedes any pending watchdog from an earlier Disconnecting, so that
    // watchdog cannot overwrite this status later.
    state->watchdog.cancel();
    state->status = status;
    switch (status) {
    case ConnectionStatus::Connected: {
        // Remembered so that a later Disconnected can tell a dropped tunnel from one that never
        // came up.
        state->wasConnected = true;
        state->activeTimer = d.timers->getTimer(TimerType::normal);
        auto timer = state->activeTimer;
        co_await timer->start();
        // The proxy leads programs into the tunnel the core reported up, never into one the
        // user has turned off since; a stop that came while it was being set found nothing
        // to clear yet.
        if (!state->stopRequested) co_await syncSystemProxy(d, true);
        if (state->stopRequested) co_await syncSystemProxy(d, false);
        break;
    }
    case ConnectionStatus::Disconnecting:
    case ConnectionStatus::Disconnected: {
        const std::shared_ptr<AbstractTimerControl> running = std::exchange(state->activeTimer, nullptr);
        if (running) co_await running->stop();
        co_await syncSystemProxy(d, false);
        // The watchdog is armed only while the manager is alive and the status is still
        // Disconnecting after the awaits above.
        if (status == ConnectionStatus::Disconnecting && !state->manager.expired() && state->status == ConnectionStatus::Disconnecting) {
            std::weak_ptr<State> weak = state;
            // The callback holds the state weakly and does not keep it alive. For example, after
            // Disconnecting at 0 ms with no later frame, at 15000 ms it sets Disconnected and
            // announces it. It skips handleStatus, so no tunnel-loss report follows.
            state->watchdog = d.scheduler->singleShot(kDisconnectWatchdog, [weak, d] {
                auto locked = weak.lock();
                if (!locked || locked->status != ConnectionStatus::Disconnecting) return;
                d.logger->warning(QStringLiteral("Tunnel never reported a terminal state after disconnecting; assuming disconnected"));
                locked->status = ConnectionStatus::Disconnected;
                announce(d, *locked, ConnectionStatus::Disconnected);
            });
        }
        break;
    }
    case ConnectionStatus::Connecting: break;
    }
    d.logger->info(QStringLiteral("Connection status updated: ") + connectionStatusName(status));
    // A refused start may have reported this Disconnected while it was being handled.
    announce(d, *state, status);
    // The exchange clears wasConnected, so each connection is reported lost at most once.
    // Connected then Disconnected without disableVpn reports a loss; with disableVpn in between,
    // stopRequested suppresses it.
    if (status == ConnectionStatus::Disconnected && std::exchange(state->wasConnected, false) && !state->stopRequested) {
        co_await reportTunnelLoss(d, state);
    }
}

QCoro::Task<> VpnManager::reportTunnelLoss(Dependencies d, std::shared_ptr<State> state) {
    d.logger->warning(QStringLiteral("The core ended the connection on its own"));
    // Fired whether or not a cause can be found. Without readCoreLog, which subscribeToVpnState
    // sets, nothing more happens.
    d.eventBus->fire(VpnConnectionDropped{});
    if (!state->readCoreLog) co_return;
    static const QString kMarker = QStringLiteral("tunnel lost: ");
    QString log;
    try {
        log = co_await state->readCoreLog();
    } catch (const std::exception &) {
        d.logger->warning(QStringLiteral("Could not read why the core stopped: ") + describeException(std::current_exception()));
        co_return;
    }
    // The core logs "tunnel lost: <cause>; ..." just before it stops. Only a line after the
    // last "sing-box started" belongs to this connection: an older one is another stop's.
    if (const qsizetype started = log.lastIndexOf(QStringLiteral("sing-box started")); started >= 0) log.remove(0, started);
    // For example, from "sing-box started … tunnel lost: dial timeout; retry 3\n" the cause
    // becomes "dial timeout". With no marker, only VpnConnectionDropped was fired.
    const qsizetype at = log.lastIndexOf(kMarker);
    if (at < 0) co_return;
    const qsizetype start = at + kMarker.size();
    qsizetype end = log.indexOf(QLatin1Char('\n'), start);
    if (end < 0) end = log.size();
    QString cause = log.mid(start, end - start);
    if (const qsizetype semicolon = cause.indexOf(QStringLiteral("; ")); semicolon >= 0) cause.truncate(semicolon);
    cause = cause.trimmed();
    d.logger->error(QStringLiteral("Tunnel lost: ") + cause);
    d.eventBus->fire(VpnTunnelLost(cause));
}

void VpnManager::announce(const Dependencies &d, State &state, ConnectionStatus status) {
    // Equal statuses are fired once until enableVpn or disableVpn resets announced.
    if (state.announced == status) return;
    state.announced = status;
    d.eventBus->fire(VpnStateChanged(status));
}

QCoro::Task<> VpnManager::drainStates(std::shared_ptr<StateQueue> queue, std::weak_ptr<State> weak, Dependencies d) {
    // While draining is set, the stream callback only queues values, so a single loop handles them
    // in order. If the state or the manager is gone, the loop stops and leaves the rest queued.
    queue->draining = true;
    while (!queue->pending.empty()) {
        const ConnectionStatus next = queue->pending.front();
        queue->pending.pop_front();
        auto locked = weak.lock();
        if (!locked || locked->manager.expired()) break;
        // Both filters look at what was handled: a value that was dropped does not count
        // as "the one before" (core frames may arrive after the states shown locally).
        if (next == ConnectionStatus::Disconnecting && locked->status == ConnectionStatus::Disconnected) continue;
        // The core's own frames for a start it refused arrive after the refusal was
        // reported: showing their Connecting would start the spinner again.
        if (next == ConnectionStatus::Connecting && locked->startRefused) continue;
        // last is the last value handled, not one that was filtered. For example, Disconnected
        // handled, then Disconnecting dropped, then Disconnected again: the repeat is skipped.
        if (queue->last == next) continue;
        queue->last = next;
        try {
            co_await handleStatus(d, locked, next);
        } catch (const std::exception &) {
            d.logger->warning(QStringLiteral("VPN state stream error: ") + describeException(std::current_exception()));
        }
    }
    queue->draining = false;
}

QCoro::Task<> VpnManager::subscribeToVpnState() {
    Dependencies d = d_;
    // The listener lives inside the core service: holding the service from there would
    // keep both alive for ever.
    d.core.reset();
    auto state = state_;
    std::weak_ptr<SingboxService> weakCore = d_.core;
    state->readCoreLog = [weakCore]() -> QCoro::Task<QString> {
        auto core = weakCore.lock();
        // With the core gone this yields an empty log, in which reportTunnelLoss finds no marker.
        if (!core) co_return QString();
        co_return co_await core->getActualLogs();
    };
    // Values are handled one at a time, in arrival order, each to its end.
    auto queue = std::make_shared<StateQueue>();
    std::weak_ptr<State> weak = state;
    // The subscription is kept in the shared state so the destructor can cancel it. Each frame is
    // mapped, queued, and starts a drain only when none is running.
    state->stateSubscription = d_.core->subscribeToVpnState(
        [queue, weak, d](SingboxStatus status) {
            queue->pending.push_back(mapSingboxStatus(status));
            if (!queue->draining) spawn(drainStates(queue, weak, d));
        },
        [d](const QString &error) { d.logger->warning(QStringLiteral("VPN state stream error: ") + error); });
    co_return;
}

QCoro::Task<QMap<QString, PingResult>> VpnManager::getServersPing(QList<VpnConfiguration> configurations,
                                                                  PartialPingListener onPartial) {
    const Dependencies d = d_;
    auto state = state_;
    QStringList links;
    // Only the first configuration of each server is pinged; servers with none are left out, so
    // the result can hold fewer entries than configurations given.
    for (const auto &configuration : configurations) {
        if (!configuration.user.configurations.isEmpty()) links.append(configuration.user.configurations.first().url);
    }
    d.logger->info(QStringLiteral("Pinging %1 servers (HTTP->TCP->ICMP fallback)").arg(links.size()));
    const ControlCredentials credentials = co_await ensureControlCredentials(d.secureStorage);

    // A per-call listener takes precedence over the one set through setPartialPingListener.
    // Partial batches reach either one already re-keyed by tag.
    if (onPartial || state->partialListener) {
        std::weak_ptr<State> weak = state;
        d.core->setPingListener([onPartial, weak](const QMap<QString, PingResult> &partial) {
            const auto byTag = byServerTag(partial);
            if (onPartial) {
                onPartial(byTag);
            } else if (auto locked = weak.lock(); locked && locked->partialListener) {
                locked->partialListener(byTag);
            }
        });
    }
    // Empty when the preference is unset; the log line names that case as the fallback.
    const QString probeUrl = (co_await d.preferences->subscriptionPingUrl()).value_or(QString());
    d.logger->info(QStringLiteral("[Ping] probeUrl: ") + (probeUrl.isEmpty() ? QStringLiteral("(fallback: cloudflare)") : probeUrl));
    QMap<QString, PingResult> results;
    try {
        // Awaited inside the try so that a failure still removes the listener before it is
        // rethrown. Otherwise a later ping could feed a listener that belongs to this call.
        auto testing = d.core->getPingAll(links, credentials.token, credentials.port, probeUrl);
        results = co_await std::move(testing);
    } catch (...) {
        d.core->setPingListener({});
        throw;
    }
    d.core->setPingListener({});
    const QMap<QString, PingResult> byTag = byServerTag(results);
    d.logger->info(QStringLiteral("Ping result: ") + describeMap(byTag));
    co_return byTag;
}

namespace {

// Collects the members' partial delays and reports each new fastest member.
PartialPingListener bestMemberReporter(QStringList members, PartialPingListener onBest) {
    // Partial batches accumulate across calls. best starts at 999999, so the first fastest member
    // is always reported, and after that only a strictly lower sort value. With sort values 120,
    // then 150, then 80, the reports name the first and the third.
    auto running = std::make_shared<QMap<QString, PingResult>>();
    auto best = std::make_shared<int>(999999);
    return [running, best, members, onBest](const QMap<QString, PingResult> &results) {
        for (auto it = results.cbegin(); it != results.cend(); ++it) {
            if (members.contains(it.key())) running->insert(it.key(), it.value());
        }
        const auto fastest = fastestMemberPing(members, *running);
        if (!fastest) return;
        const int value = pingDelaySortValue(fastest->delay);
        if (value >= *best) return;
        *best = value;
        // Names the first member, in group order, whose result equals the fastest, so a tie goes
        // to the earlier member.
        for (const QString &member : members) {
            if (running->contains(member) && running->value(member) == *fastest) {
                QMap<QString, PingResult> bestOne;
                bestOne.insert(member, *fastest);
                onBest(bestOne);
                break;
            }
        }
    };
}

}  // namespace

QCoro::Task<ServerPingResolution> VpnManager::resolveServerPing(VpnConfiguration configuration, QList<VpnConfiguration> all,
                                                                PartialPingListener onBest) {
    ServerPingResolution resolution;
    // A server with no configuration yields an empty resolution without pinging anything.
    if (configuration.user.configurations.isEmpty()) co_return resolution;
    const QString link = configuration.user.configurations.first().url;
    const QString tag = Utils::extractTagFromUrl(link);
    const QStringList members = Utils::extractGroupMembers(link);
    QList<VpnConfiguration> candidates;
    // A link without group members is pinged alone. For a group, the candidates are those servers
    // in `all` whose first link's tag is a member; members with no matching server get no delay.
    if (members.isEmpty()) {
        candidates.append(configuration);
    } else {
        for (const auto &server : all) {
            if (server.user.configurations.isEmpty()) continue;
            if (members.contains(Utils::extractTagFromUrl(server.user.configurations.first().url))) candidates.append(server);
        }
    }
    // onBest is used only for groups; for a single server it is ignored, though the listener set
    // through setPartialPingListener may still receive the partial results.
    const PartialPingListener partial = members.isEmpty() || !onBest ? PartialPingListener() : bestMemberReporter(members, onBest);
    auto testing = getServersPing(candidates, partial);
    const QMap<QString, PingResult> results = co_await std::move(testing);
    if (members.isEmpty()) {
        if (results.contains(tag)) resolution.result = results.value(tag);
    } else {
        resolution.memberPings = results;
        resolution.result = fastestMemberPing(members, results);
    }
    co_return resolution;
}

QCoro::Task<QString> VpnManager::getLinkHost(QString link) {
    // Takes the first non-empty "server" field, in the map's iteration order, among the outbounds
    // the core makes from the link, or "Unknown" when none has one.
    const Json map = d_.core->getLinksOutboundsMap(QStringList{link});
    QString host = QStringLiteral("Unknown");
    for (auto it = map.begin(); it != map.end(); ++it) {
        const std::optional<QString> server = jsonString(it.value(), "server");
        if (server && !server->isEmpty()) {
            host = *server;
            break;
        }
    }
    co_return host;
}

QCoro::Task<> VpnManager::testLink(QString link) {
    // The core's result is not awaited, so this completes at once.
    d_.core->testLink(link);
    co_return;
}

QCoro::Task<FetchedUrl> VpnManager::fetchUrlViaVpn(QString url, QMap<QString, QString> headers) {
    // Returns the core's task directly; d_ is read when the call is made, not when the task
    // resumes.
    return d_.core->fetchUrlViaVpn(std::move(url), std::move(headers));
}

bool connectionUsesTun(const QString &serverUrl, TunnelMode mode) {
    return !isCompleteConfiguration(serverUrl) || usesTun(mode);
}

}  // namespace nimbra
