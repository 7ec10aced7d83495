/*
 * Runs the home screen: connection status, timer text, the selected server and its ping, the
 * onboarding tour, sidebar navigation and the two-press exit. Changes arrive both as user events
 * and as application events, which subscribeToBus turns into bloc events. A per-tag map of known
 * ping results is filled from bus updates, ping tests and progress reports, and it supplies the
 * ping text of whichever server is selected. Connecting first checks whether TUN mode needs
 * administrator rights. If it does, the bloc asks through a side effect and goes on in
 * onTunRightsAnswered.
 */
#include "features/home/home_bloc.h"

#include "core/async/task_utils.h"
#include "core/event_bus/event_bus.h"
#include "domain/connection_events.h"
#include "domain/server_events.h"
#include "features/servers/servers_events.h"
#include "features/timer/timer_events.h"
#include "core/logger/logger.h"
#include "core/platform/tun_rights.h"
#include "core/preferences/preferences.h"
#include "core/preferences/tunnel_mode_events.h"
#include "core/utils/utils.h"
#include "features/servers/servers_repository.h"
#include "features/singbox/command_clients.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "features/vpn_connection/vpn_manager.h"

namespace nimbra {

using namespace home_bloc;

namespace {

// Shown whenever no ping is known. A test result carrying this text is not stored as the selected
// server's ping.
const QString kNoPing = QStringLiteral("---");
const QString kZeroTime = QStringLiteral("00:00:00");

bool isTransitional(ConnectionStatus status) {
    return status == ConnectionStatus::Connecting || status == ConnectionStatus::Disconnecting;
}

QString firstTag(const VpnConfiguration &server) {
    // Callers make sure the configurations list is not empty before calling this.
    return Utils::extractTagFromUrl(server.user.configurations.first().url);
}

// The manager is a process-wide service: the task keeps its own reference so that a
// connect outlives a screen that closes meanwhile.
QCoro::Task<> startVpn(std::shared_ptr<AbstractVpnManager> vpn) { co_await vpn->enableVpn(); }

// Progress reports of a delay test that outlives the controller are dropped.
PartialPingListener progressReporter(HomeBloc *bloc, LifetimeToken alive) {
    // The bloc pointer is used only while the lifetime token has not expired, and each partial
    // result becomes its own progress event.
    return [bloc, alive = std::move(alive)](const QMap<QString, PingResult> &partial) {
        if (alive.expired()) return;
        for (auto it = partial.begin(); it != partial.end(); ++it)
            bloc->add(SelectedServerPingProgressEvent{it.key(), it.value()});
    };
}

}  // namespace

HomeBloc::HomeBloc(Dependencies dependencies, ConnectionStatus initialStatus)
    : Bloc(HomeState{}), d_(std::move(dependencies)) {
    // Missing hooks get defaults. The failure check falls back to the use case's static flag and
    // ping sharing does nothing, so the handlers call both hooks without checks.
    if (!d_.subscriptionCheckFailed) d_.subscriptionCheckFailed = [] { return SubscriptionUseCase::lastCheckFailed(); };
    if (!d_.shareServerPings) d_.shareServerPings = [](const QMap<QString, PingResult> &) {};
    on(&HomeBloc::onInitial);
    on(&HomeBloc::onUpdateUserInfo);
    on(&HomeBloc::onUpdateVpnState);
    on(&HomeBloc::onUpdateTimer);
    on(&HomeBloc::onUpdateSelectedServer);
    on(&HomeBloc::onPingDirectly);
    on(&HomeBloc::onPingSelectedServer);
    on(&HomeBloc::onPingProgress);
    on(&HomeBloc::onConnect);
    on(&HomeBloc::onTunRightsAnswered);
    on(&HomeBloc::onManagePlans);
    on(&HomeBloc::onDeleteSubscription);
    on(&HomeBloc::onServers);
    on(&HomeBloc::onFavoriteServers);
    on(&HomeBloc::onSettings);
    on(&HomeBloc::onSplitTunneling);
    on(&HomeBloc::onFeedback);
    on(&HomeBloc::onDns);
    on(&HomeBloc::onBlackList);
    // The tour's steps follow one another: a quick double "next" advances twice.
    on(&HomeBloc::onOnboardingNext, EventTransformer::sequential);
    on(&HomeBloc::onOnboardingSkip, EventTransformer::droppable);
    on(&HomeBloc::onBackPressed, EventTransformer::sequential);
    subscribeToBus();
    add(InitialEvent{initialStatus});
}

// close runs in the destructor body, before any member is destroyed.
HomeBloc::~HomeBloc() { close(); }

void HomeBloc::subscribeToBus() {
    auto &bus = *d_.eventBus;
    // A change of server requests a user-info refresh flagged as coming from server selection,
    // which adds the settle delay while connected.
    own(bus.on<UpdateUserInfoOnServerSelection>([this](const UpdateUserInfoOnServerSelection &event) {
        add(UpdateUserInfoEvent{event.status, true});
    }));
    own(bus.on<OnTimerTick>([this](const OnTimerTick &event) { add(UpdateTimer{event.time}); }));
    own(bus.on<VpnStateChanged>([this](const VpnStateChanged &event) { add(UpdateVpnStateEvent{event.status}); }));
    own(bus.on<OnCurrentServerUpdated>([this](const OnCurrentServerUpdated &event) {
        add(UpdateSelectedServerEvent{event.server ? std::optional<VpnConfiguration>(*event.server) : std::nullopt});
    }));
    // Every update is remembered even when no server is selected, so a later selection can show a
    // cached ping. Only an exact match on the selected server's tag updates the shown text at
    // once.
    own(bus.on<OnServersPingUpdated>([this](const OnServersPingUpdated &event) {
        rememberPings(event.pings);
        const auto &selected = state().selectedServer;
        if (!selected || selected->user.configurations.isEmpty()) return;
        const QString tag = firstTag(*selected);
        if (event.pings.contains(tag)) add(UpdateSelectedServerPingDirectlyEvent{event.pings.value(tag).delay});
    }));
    own(bus.on<VpnStartFailed>([this](const VpnStartFailed &event) {
        emitSideEffect(ShowVpnStartFailedMessage{event.errorCode});
    }));
    // A lost tunnel is told through the same dialog path as a refused start.
    own(bus.on<VpnTunnelLost>([this](const VpnTunnelLost &) {
        emitSideEffect(ShowVpnStartFailedMessage{ErrorCode::tunnelLost});
    }));
}

QString HomeBloc::cachedPingOf(const std::optional<VpnConfiguration> &server,
                               const QMap<QString, PingResult> &pingResults) {
    // The lookup tries the first configuration's tag, then the fastest member of a group URL. When
    // neither is known it returns the placeholder.
    if (!server || server->user.configurations.isEmpty()) return kNoPing;
    const QString url = server->user.configurations.first().url;
    std::optional<PingResult> result;
    const QString tag = Utils::extractTagFromUrl(url);
    if (pingResults.contains(tag)) {
        result = pingResults.value(tag);
    } else {
        const QStringList members = Utils::extractGroupMembers(url);
        if (!members.isEmpty()) result = fastestMemberPing(members, pingResults);
    }
    if (!result) return kNoPing;
    return result->delay;
}

void HomeBloc::emitSelectedServerPingFromCache(const Context &ctx, const std::optional<VpnConfiguration> &server) const {
    const QString ping = cachedPingOf(server, pingResults_);
    // The emit is skipped when the text is unchanged.
    if (ping == ctx.state().selectedServerPing) return;
    HomeState next = ctx.state();
    next.selectedServerPing = ping;
    ctx.emit(next);
}

void HomeBloc::rememberPings(const QMap<QString, PingResult> &pings) {
    // Later results overwrite earlier ones for the same tag, and entries are never removed.
    for (auto it = pings.begin(); it != pings.end(); ++it) pingResults_.insert(it.key(), it.value());
}

QCoro::Task<> HomeBloc::onInitial(InitialEvent event, Context ctx) {
    HomeState next = ctx.state();
    next.isLoading = true;
    ctx.emit(next);

    // The returned status is not read. Awaiting the check lets subscriptionCheckFailed report on
    // this run.
    auto subscribed = d_.subscriptionUseCase->isSubscribed();
    co_await ctx.guard(std::move(subscribed));
    const bool checkFailed = d_.subscriptionCheckFailed();

    if (event.status == ConnectionStatus::Connected) d_.vpnManager->resumeTimer();
    if (event.status == ConnectionStatus::Disconnected) {
        next = ctx.state();
        next.timerValue = kZeroTime;
        ctx.emit(next);
        // A pending tile connect takes precedence over auto-connect and goes through the normal
        // connect path, rights check included. Auto-connect is skipped when the subscription check
        // failed.
        if (d_.vpnManager->consumePendingTileConnect()) {
            add(ConnectVpnTappedEvent{});
        } else if (!checkFailed) {
            auto readingAutoConnect = d_.preferences->autoConnect();
            const std::optional<bool> autoConnect = co_await ctx.guard(std::move(readingAutoConnect));
            // The status is read again after the preferences await, since the VPN may have changed
            // state meanwhile.
            const ConnectionStatus now = d_.vpnManager->currentStatus();
            if (autoConnect.value_or(false) && now == ConnectionStatus::Disconnected) {
                d_.logger->info(QStringLiteral("Auto-connect on home screen start"));
                auto asking = askedForTunRights(ctx);
                const bool asked = co_await std::move(asking);
                // The start is spawned, not awaited, so initialisation goes on while the VPN
                // starts.
                if (!asked) spawn(startVpn(d_.vpnManager));
            }
        }
    }
    add(UpdateUserInfoEvent{event.status, false});

    auto reading = d_.preferences->isHomeOnboardingCompleted();
    const bool onboardingCompleted = co_await ctx.guard(std::move(reading));
    // A tour that was never completed starts at step 0.
    if (!onboardingCompleted) {
        next = ctx.state();
        next.onboardingStep = 0;
        next.showOnboarding = true;
        ctx.emit(next);
    }

    // The stored selection is fetched only when none is known yet. A server set by an event during
    // the await is not overwritten.
    if (!ctx.state().selectedServer) {
        next = ctx.state();
        next.isServerLoading = true;
        ctx.emit(next);
        auto lookup = d_.serversRepository->getSelectedServer();
        const std::optional<VpnConfiguration> server = co_await ctx.guard(std::move(lookup));
        next = ctx.state();
        if (!next.selectedServer) next.selectedServer = server;
        next.isServerLoading = false;
        ctx.emit(next);
    }
    emitSelectedServerPingFromCache(ctx, ctx.state().selectedServer);
}

QCoro::Task<> HomeBloc::onUpdateUserInfo(UpdateUserInfoEvent event, Context ctx) {
    HomeState next = ctx.state();
    next.isLoading = true;
    ctx.emit(next);
    // Mid-transition the next status event ends the loading state.
    if (isTransitional(event.status)) co_return;
    if (event.status == ConnectionStatus::Connected) {
        auto lookup = d_.serversRepository->getSelectedServer();
        const std::optional<VpnConfiguration> server = co_await ctx.guard(std::move(lookup));
        if (server) {
            emitSelectedServerPingFromCache(ctx, server);
            if (event.fromServerSelection) {
                // After a server change while connected, loading stays on for
                // kServerSelectionSettle before it clears.
                auto settle = d_.scheduler->delay(kServerSelectionSettle);
                co_await ctx.guard(std::move(settle));
            }
        }
    }
    next = ctx.state();
    next.isLoading = false;
    ctx.emit(next);
}

QCoro::Task<> HomeBloc::onUpdateVpnState(UpdateVpnStateEvent event, Context ctx) {
    HomeState next = ctx.state();
    switch (event.status) {
    case ConnectionStatus::Connecting:
    case ConnectionStatus::Disconnecting:
        next.timerValue = kZeroTime;
        next.isLoading = true;
        ctx.emit(next);
        break;
    case ConnectionStatus::Connected: {
        // Connected reruns the user-info load, then refreshes the ping text for the stored
        // selection.
        add(UpdateUserInfoEvent{event.status, false});
        auto lookup = d_.serversRepository->getSelectedServer();
        const std::optional<VpnConfiguration> server = co_await ctx.guard(std::move(lookup));
        emitSelectedServerPingFromCache(ctx, server);
        break;
    }
    case ConnectionStatus::Disconnected:
        next.timerValue = kZeroTime;
        ctx.emit(next);
        add(UpdateUserInfoEvent{event.status, false});
        break;
    }
}

QCoro::Task<> HomeBloc::onUpdateTimer(UpdateTimer event, Context ctx) {
    HomeState next = ctx.state();
    next.timerValue = event.text;
    ctx.emit(next);
    co_return;
}

QCoro::Task<> HomeBloc::onUpdateSelectedServer(UpdateSelectedServerEvent event, Context ctx) {
    // The ping text is recomputed even for an unchanged server, since new pings may have arrived.
    if (event.server != ctx.state().selectedServer) {
        HomeState next = ctx.state();
        next.selectedServer = event.server;
        ctx.emit(next);
    }
    emitSelectedServerPingFromCache(ctx, event.server);
    co_return;
}

QCoro::Task<> HomeBloc::onPingDirectly(UpdateSelectedServerPingDirectlyEvent event, Context ctx) {
    if (event.delay != ctx.state().selectedServerPing) {
        HomeState next = ctx.state();
        next.selectedServerPing = event.delay;
        ctx.emit(next);
    }
    co_return;
}

QCoro::Task<> HomeBloc::onPingSelectedServer(PingSelectedServerTappedEvent, Context ctx) {
    const std::optional<VpnConfiguration> server = ctx.state().selectedServer;
    // isPingingSelected_ blocks a second test while one runs, and a server without configurations
    // cannot be tested.
    if (!server || server->user.configurations.isEmpty() || isPingingSelected_) co_return;
    sendAnalyticsEvent(AnalyticsEventNames::pingReloadTapped);
    isPingingSelected_ = true;
    HomeState next = ctx.state();
    next.isSelectedServerPingLoading = true;
    ctx.emit(next);

    const QString tag = firstTag(*server);
    std::optional<QString> delay;
    bool failed = false;
    try {
        auto listing = d_.serversRepository->getServers(false);
        QList<VpnConfiguration> all = co_await ctx.guard(std::move(listing));
        // Progress goes through the lifetime-checked listener because the test may report after
        // this bloc is gone.
        auto testing = d_.vpnManager->resolveServerPing(*server, std::move(all), progressReporter(this, lifetime()));
        const ServerPingResolution resolution = co_await ctx.guard(std::move(testing));
        rememberPings(resolution.memberPings);
        if (!resolution.memberPings.isEmpty()) d_.shareServerPings(resolution.memberPings);
        // A result carrying the placeholder text counts as no result, so delay stays empty and the
        // placeholder is shown.
        if (resolution.result && resolution.result->delay != kNoPing) {
            pingResults_.insert(tag, *resolution.result);
            d_.shareServerPings(QMap<QString, PingResult>{{tag, *resolution.result}});
            delay = resolution.result->delay;
        }
    } catch (const Error &error) {
        failed = true;
        d_.logger->error(QStringLiteral("Selected server ping failed"), error.message());
    } catch (const std::exception &error) {
        failed = true;
        d_.logger->error(QStringLiteral("Selected server ping failed"), QString::fromUtf8(error.what()));
    }
    isPingingSelected_ = false;
    next = ctx.state();
    // On failure the previous text stays and only the loading flag clears. A thrown Error keeps
    // "42" on screen, while a finished test with no result shows the placeholder.
    if (!failed) next.selectedServerPing = delay.value_or(kNoPing);
    next.isSelectedServerPingLoading = false;
    ctx.emit(next);
}

QCoro::Task<> HomeBloc::onPingProgress(SelectedServerPingProgressEvent event, Context ctx) {
    // Progress reports after the test has ended are ignored, so a late report cannot overwrite the
    // final text.
    if (!isPingingSelected_) co_return;
    pingResults_.insert(event.tag, event.result);
    d_.shareServerPings(QMap<QString, PingResult>{{event.tag, event.result}});
    HomeState next = ctx.state();
    next.selectedServerPing = event.result.delay;
    next.isSelectedServerPingLoading = false;
    ctx.emit(next);
}

QCoro::Task<> HomeBloc::onConnect(ConnectVpnTappedEvent, Context ctx) {
    auto asking = askedForTunRights(ctx);
    const bool asked = co_await std::move(asking);
    if (asked) co_return;
    auto starting = startConnecting();
    co_await std::move(starting);
}

QCoro::Task<> HomeBloc::startConnecting() {
    // Every listener shows "connecting" before the core even starts.
    d_.eventBus->fire(VpnStateChanged(ConnectionStatus::Connecting));
    return startVpn(d_.vpnManager);
}

QCoro::Task<bool> HomeBloc::askedForTunRights(Context ctx) {
    // Returns true only when the question was emitted; every false return lets the caller connect
    // at once. Without a rights checker, or when no elevation is needed, nothing is read.
    if (!d_.tunRights || !d_.tunRights->needsElevationForTun()) co_return false;
    auto lookup = d_.serversRepository->getSelectedServer();
    const std::optional<VpnConfiguration> server = co_await ctx.guard(std::move(lookup));
    // Without a server the start fails by itself and says so; nothing to ask.
    if (!server || server->user.configurations.isEmpty()) co_return false;
    auto reading = d_.preferences->currentTunnelMode();
    const std::optional<TunnelMode> mode = co_await ctx.guard(std::move(reading));
    const QString url = server->user.configurations.first().url;
    // An unset tunnel mode counts as TUN.
    if (!connectionUsesTun(url, mode.value_or(TunnelMode::tun))) co_return false;
    d_.logger->info(QStringLiteral("The TUN mode needs administrator rights: asking before connecting"));
    // The flag tells the dialog whether switching to the system proxy would avoid TUN for this
    // server.
    emitSideEffect(AskForTunRights{!connectionUsesTun(url, TunnelMode::systemProxy)});
    co_return true;
}

QCoro::Task<> HomeBloc::onTunRightsAnswered(TunRightsAnsweredEvent event, Context ctx) {
    switch (event.choice) {
    case TunRightsChoice::cancel:
        d_.logger->info(QStringLiteral("Not connecting: the TUN mode lacks administrator rights"));
        break;
    case TunRightsChoice::useSystemProxy: {
        // The new mode is stored and announced before connecting. This path skips the rights
        // question, since the system proxy was chosen to avoid it.
        auto storing = d_.preferences->setCurrentTunnelMode(TunnelMode::systemProxy);
        co_await ctx.guard(std::move(storing));
        d_.eventBus->fire(TunnelModeChanged(TunnelMode::systemProxy));
        d_.logger->info(QStringLiteral("Tunnel mode switched to the system proxy, which needs no administrator rights"));
        auto starting = startConnecting();
        co_await std::move(starting);
        break;
    }
    case TunRightsChoice::restartAsAdministrator: {
        if (!d_.tunRights) break;
        auto relaunching = d_.tunRights->relaunchElevated(true);
        const ElevatedRelaunchResult result = co_await ctx.guard(std::move(relaunching));
        // Only a started relaunch quits this instance. A declined prompt and a failure both show
        // the not-granted notice, and the flag tells them apart.
        if (result.outcome == ElevatedRelaunch::started) {
            d_.logger->info(QStringLiteral("Restarted as administrator to connect in TUN mode; this instance quits"));
            emitSideEffect(QuitForElevatedRestart{});
        } else if (result.outcome == ElevatedRelaunch::declined) {
            d_.logger->info(QStringLiteral("Restart as administrator declined at the system's prompt"));
            emitSideEffect(ShowTunRightsNotGranted{true});
        } else {
            d_.logger->error(QStringLiteral("Restart as administrator failed"), result.detail);
            emitSideEffect(ShowTunRightsNotGranted{false});
        }
        break;
    }
    }
}

QCoro::Task<> HomeBloc::onManagePlans(SidebarManagePlansTappedEvent, Context ctx) {
    auto reading = d_.subscriptionRepository->getSubscriptionUrl();
    const std::optional<QString> url = co_await ctx.guard(std::move(reading));
    // A missing or empty URL does nothing.
    if (!url || url->isEmpty()) co_return;
    // The next account check after the user comes back from the browser asks the service.
    d_.subscriptionUseCase->clearCache();
    emitSideEffect(OpenSubscriptionUrl{*url});
}

QCoro::Task<> HomeBloc::onDeleteSubscription(DeleteSubscriptionConfirmedEvent, Context ctx) {
    auto removing = d_.preferences->removeSubscriptionUrl();
    co_await ctx.guard(std::move(removing));
    // The cache is cleared after the removal, so the next check does not reuse the old status.
    d_.subscriptionUseCase->clearCache();
    d_.logger->info(QStringLiteral("Subscription deleted"));
    emitSideEffect(SubscriptionDeleted{});
}

QCoro::Task<> HomeBloc::onServers(ServersTappedEvent, Context) {
    emitSideEffect(NavigateToServers{});
    co_return;
}

QCoro::Task<> HomeBloc::onFavoriteServers(FavoriteServersTappedEvent, Context) {
    emitSideEffect(NavigateToFavoriteServers{});
    co_return;
}

QCoro::Task<> HomeBloc::onSettings(SidebarSettingsTappedEvent, Context) {
    sendAnalyticsEvent(AnalyticsEventNames::homeSideMenuTapped);
    emitSideEffect(NavigateToSettings{});
    co_return;
}

QCoro::Task<> HomeBloc::onSplitTunneling(SidebarSplitTunnelingTappedEvent, Context) {
    emitSideEffect(NavigateToSplitTunneling{});
    co_return;
}

QCoro::Task<> HomeBloc::onFeedback(SidebarFeedbackTappedEvent, Context) {
    emitSideEffect(NavigateToFeedback{});
    co_return;
}

QCoro::Task<> HomeBloc::onDns(DnsTappedEvent, Context) {
    emitSideEffect(NavigateToDns{});
    co_return;
}

QCoro::Task<> HomeBloc::onBlackList(BlackListTappedEvent, Context) {
    emitSideEffect(NavigateToBlackList{});
    co_return;
}

QCoro::Task<> HomeBloc::finishOnboarding(Context ctx) {
    HomeState next = ctx.state();
    // -1 marks that no tour step is active. The tour hides before the completion flag is stored.
    next.onboardingStep = -1;
    next.showOnboarding = false;
    ctx.emit(next);
    auto storing = d_.preferences->setHomeOnboardingCompleted();
    co_await ctx.guard(std::move(storing));
}

QCoro::Task<> HomeBloc::onOnboardingNext(OnboardingNextStepEvent, Context ctx) {
    const int step = ctx.state().onboardingStep + 1;
    // Steps run from 0, so "next" on step kOnboardingSteps - 1 finishes the tour instead of
    // advancing.
    if (step < kOnboardingSteps) {
        HomeState next = ctx.state();
        next.onboardingStep = step;
        ctx.emit(next);
        co_return;
    }
    auto finishing = finishOnboarding(ctx);
    co_await std::move(finishing);
}

QCoro::Task<> HomeBloc::onOnboardingSkip(OnboardingSkipEvent, Context ctx) {
    auto finishing = finishOnboarding(ctx);
    co_await std::move(finishing);
}

QCoro::Task<> HomeBloc::onBackPressed(BackPressedEvent, Context) {
    const qint64 now = d_.scheduler->clock().nowMs();
    // A second press within kExitWindow exits, and a gap exactly equal to the window still counts.
    // If kExitWindow were 2000 ms, presses at 0 and 1500 exit, while presses at 0 and 2500 show
    // the toast twice.
    if (!lastBackPressMs_ || now - *lastBackPressMs_ > kExitWindow.count()) {
        lastBackPressMs_ = now;
        emitSideEffect(ShowExitToast{});
    } else {
        // After the reset, a further press starts over with the toast.
        lastBackPressMs_.reset();
        emitSideEffect(ExitApp{});
    }
    co_return;
}

}  // namespace nimbra
