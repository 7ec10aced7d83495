/*
 * Drives the application-wide state: settings, selected server, subscription figures, connection
 * status and traffic texts. The constructor registers every event type through inTurn, which makes
 * each handler wait for a turn from the shared HandlerTurns before it runs. Bus subscriptions
 * translate lifecycle, server, config, subscription, VPN-state and tunnel-mode events into bloc
 * events. InitialEvent brings the VPN core up, reads stored settings into one state and starts the
 * statistics stream. After that, a periodic timer and resume events re-check the subscription
 * through the use case, whose cached data every subscription handler re-reads.
 */
#include "features/app/app_bloc.h"

#include "domain/error.h"
#include "core/event_bus/event_bus.h"
#include "core/event_bus/lifecycle_events.h"
#include "domain/connection_events.h"
#include "domain/server_events.h"
#include "features/app/app_events.h"
#include "features/auth/auth_events.h"
#include "features/servers/servers_events.h"
#include "features/splash/splash_events.h"
#include "core/logger/log_masking.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/preferences/tunnel_mode_events.h"
#include "features/servers/servers_repository.h"
#include "features/srs_files/srs_files_service.h"
#include "features/srs_files/srs_update_service.h"
#include "features/subscription/subscription_use_case.h"
#include "features/vpn_connection/vpn_manager.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace nimbra {

namespace {

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QString serverText(const std::optional<VpnConfiguration> &server) {
    if (!server) return QStringLiteral("none");
    // The title is masked before logging; the ip is the server's hash identifier and is logged as
    // is.
    return maskServerName(server->user.title) + QStringLiteral(" (") + server->ip() + QLatin1Char(')');
}

// Bytes as megabytes with at most two decimals: "0", "1.5", "12.34".
QString megabytes(qint64 bytes) {
    // Rounds to two decimals first. For example, 1572864 bytes is 1.5, formatted "1.50", and the
    // regex strips trailing zeros and a bare point to leave "1.5"; 0 bytes gives "0.00", which
    // becomes "0".
    const double value = std::round(static_cast<double>(bytes) / (1024.0 * 1024.0) * 100.0) / 100.0;
    return QString::number(value, 'f', 2).remove(QRegularExpression(QStringLiteral("\\.?0+$")));
}

}  // namespace

AppBloc::AppBloc(std::shared_ptr<AbstractAnalyticsManager> analytics, std::shared_ptr<EventBus> eventBus,
                 std::shared_ptr<Logger> logger, std::shared_ptr<Preferences> preferences,
                 std::shared_ptr<AbstractServersRepository> serversRepository,
                 std::shared_ptr<AbstractSrsFilesService> srsFilesService,
                 std::shared_ptr<AbstractSrsUpdateService> srsUpdateService,
                 std::shared_ptr<AbstractSubscriptionUseCase> subscriptionUseCase,
                 std::shared_ptr<AbstractVpnManager> vpnManager, std::shared_ptr<Scheduler> scheduler,
                 AppBlocInputs inputs)
    : Bloc(AppState::initial(inputs.initialTheme)),
      analytics_(std::move(analytics)),
      eventBus_(std::move(eventBus)),
      logger_(std::move(logger)),
      preferences_(std::move(preferences)),
      serversRepository_(std::move(serversRepository)),
      srsFilesService_(std::move(srsFilesService)),
      srsUpdateService_(std::move(srsUpdateService)),
      subscriptionUseCase_(std::move(subscriptionUseCase)),
      vpnManager_(std::move(vpnManager)),
      scheduler_(std::move(scheduler)),
      inputs_(std::move(inputs)) {
    // A missing callback falls back to SubscriptionUseCase::lastCheckFailed, so checkSubscription
    // can call it unconditionally.
    if (!inputs_.subscriptionCheckFailed) inputs_.subscriptionCheckFailed = &SubscriptionUseCase::lastCheckFailed;
    // Every handler waits for its turn (inTurn), so all of them run concurrently here.
    on(&AppBloc::inTurn<app_bloc::InitialEvent>);
    on(&AppBloc::inTurn<app_bloc::OnAppPauseEvent>);
    on(&AppBloc::inTurn<app_bloc::OnAppResumeEvent>);
    on(&AppBloc::inTurn<app_bloc::SelectThemeEvent>);
    on(&AppBloc::inTurn<app_bloc::SelectLanguageEvent>);
    on(&AppBloc::inTurn<app_bloc::SelectProtocolEvent>);
    on(&AppBloc::inTurn<app_bloc::SelectIpStrategyEvent>);
    on(&AppBloc::inTurn<app_bloc::SelectTunnelModeEvent>);
    on(&AppBloc::inTurn<app_bloc::AutoConnectChangedEvent>);
    on(&AppBloc::inTurn<app_bloc::ForceLandscapeOrientationChangedEvent>);
    on(&AppBloc::inTurn<app_bloc::OnConfigLoadEvent>);
    on(&AppBloc::inTurn<app_bloc::SubscriptionStatusChangedEvent>);
    on(&AppBloc::inTurn<app_bloc::SubscriptionDataRefreshedEvent>);
    on(&AppBloc::inTurn<app_bloc::SubscriptionCheckRequestedEvent>);
    on(&AppBloc::inTurn<app_bloc::CurrentServerUpdatedEvent>);
    on(&AppBloc::inTurn<app_bloc::UpdateVpnStateEvent>);
    on(&AppBloc::inTurn<app_bloc::TurnOffVpnTappedEvent>);
    on(&AppBloc::inTurn<app_bloc::TrafficStatsEvent>);
    subscribeToBus();
    add(app_bloc::InitialEvent{});
}

AppBloc::~AppBloc() {
    close();
    turns_->drain();
}

void AppBloc::subscribeToBus() {
    // Lifecycle events other than resume and pause are ignored.
    own(eventBus_->on<LifecycleEvent>([this](const LifecycleEvent &event) {
        if (dynamic_cast<const OnResumeLifecycleEvent *>(&event)) add(app_bloc::OnAppResumeEvent{});
        else if (dynamic_cast<const OnPauseLifecycleEvent *>(&event)) add(app_bloc::OnAppPauseEvent{});
    }));
    own(eventBus_->on<OnCurrentServerUpdated>([this](const OnCurrentServerUpdated &event) {
        // The shared server is copied into the event, so the handler works on its own value rather
        // than the shared object.
        add(app_bloc::CurrentServerUpdatedEvent{event.server ? std::optional<VpnConfiguration>(*event.server)
                                                             : std::nullopt});
    }));
    own(eventBus_->on<OnAppConfigLoad>([this](const OnAppConfigLoad &event) {
        add(app_bloc::OnConfigLoadEvent{event.config ? std::optional<MainAppConfig>(*event.config) : std::nullopt});
    }));
    own(eventBus_->on<OnSubscriptionStatusChanged>([this](const OnSubscriptionStatusChanged &event) {
        add(app_bloc::SubscriptionStatusChangedEvent{event.active});
    }));
    own(eventBus_->on<OnSubscriptionDataRefreshed>(
        [this](const OnSubscriptionDataRefreshed &) { add(app_bloc::SubscriptionDataRefreshedEvent{}); }));
    own(eventBus_->on<VpnStateChanged>(
        [this](const VpnStateChanged &event) { add(app_bloc::UpdateVpnStateEvent{event.status}); }));
    // A mode stored outside the settings (home's switch to the system proxy) shows here too.
    own(eventBus_->on<TunnelModeChanged>(
        [this](const TunnelModeChanged &event) { add(app_bloc::SelectTunnelModeEvent{event.mode}); }));
}

int AppBloc::daysUntilExpiry(const std::optional<QDateTime> &expiry, qint64 nowMs) {
    if (!expiry || !expiry->isValid()) return 0;
    constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
    const qint64 days = (expiry->toMSecsSinceEpoch() - nowMs) / kDayMs;  // truncated toward zero
    // Clamped to 0..9999: an expiry 36 hours ahead gives 1, while one already past gives 0 or a
    // negative count, which shows as 0.
    return static_cast<int>(std::clamp<qint64>(days, 0, 9999));
}

// Screens whose shorter side is at least 600 default to landscape: 800×400 does not, 1024×768
// does.
bool AppBloc::forceLandscapeDefaultFor(double width, double height) { return std::min(width, height) >= 600.0; }

ColorSet AppBloc::colorsFor(ThemeType type) const {
    // Without a systemIsDark callback, the system is taken to be dark.
    return getThemeColors(type, inputs_.systemIsDark ? inputs_.systemIsDark() : true);
}

template <typename E>
QCoro::Task<> AppBloc::inTurn(E event, Context ctx) {
    // The local copy of the shared pointer keeps the turns object alive for this coroutine even if
    // the bloc's member changes or goes away while it waits.
    const std::shared_ptr<HandlerTurns> turns = turns_;
    co_await turns->next();
    // Lives until the coroutine ends, so its destructor runs on every exit path, including the
    // isDone return and exceptions.
    const HandlerTurns::Release release(turns);
    // A handler whose context is already done by the time its turn comes is dropped without
    // running.
    if (ctx.isDone()) co_return;
    auto task = handle(std::move(event), ctx);
    co_await std::move(task);
}

void AppBloc::emitSubscription(const Context &ctx, std::optional<QDateTime> expiry, TrafficInfo traffic,
                               std::optional<QString> announce) const {
    AppState next = ctx.state();
    // Days left are counted against the scheduler's clock rather than the system clock.
    next.subscriptionDaysLeft = daysUntilExpiry(expiry, scheduler_->clock().nowMs());
    next.subscriptionExpireDate = std::move(expiry);
    next.trafficUsedBytes = traffic.trafficUsed;
    next.trafficLimitBytes = traffic.trafficLimit;
    next.subscriptionAnnounce = std::move(announce);
    ctx.emit(std::move(next));
}

// Initial event ------------------------------------------------------------------------

QCoro::Task<> AppBloc::handle(app_bloc::InitialEvent, Context ctx) {
    // A bring-up failure is held until OnVpnCoreReady has fired and then rethrown, so the settings
    // below are never read after a failed bring-up.
    std::exception_ptr failure;
    try {
        auto bringUp = bringVpnUp(ctx);
        co_await std::move(bringUp);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    // A done context returns quietly, dropping any held failure.
    if (ctx.isDone()) co_return;
    eventBus_->fire(OnVpnCoreReady{});
    if (failure) std::rethrow_exception(failure);

    // All eight settings are read at once.
    auto autoConnectTask = preferences_->autoConnect();
    auto themeTask = preferences_->currentTheme();
    auto languageTask = preferences_->currentLanguage();
    auto protocolTask = preferences_->currentProtocol();
    auto splitTunnelingTask = preferences_->enableSplitTunneling();
    auto ipStrategyTask = preferences_->currentIpStrategy();
    auto tunnelModeTask = preferences_->currentTunnelMode();
    auto forceLandscapeTask = preferences_->forceLandscapeOrientation();
    // All tasks were created above before any is awaited, and QCoro tasks start eagerly, so the
    // reads can progress together; the awaits only fix the order in which results are taken.
    auto autoConnectRead = ctx.guard(std::move(autoConnectTask));
    const bool autoConnect = (co_await std::move(autoConnectRead)).value_or(false);
    auto themeRead = ctx.guard(std::move(themeTask));
    const ThemeType theme = (co_await std::move(themeRead)).value_or(ThemeType::dark);
    auto languageRead = ctx.guard(std::move(languageTask));
    const Languages language = (co_await std::move(languageRead)).value_or(Languages::auto_);
    auto protocolRead = ctx.guard(std::move(protocolTask));
    const Protocols protocol = (co_await std::move(protocolRead)).value_or(Protocols::auto_);
    auto splitTunnelingRead = ctx.guard(std::move(splitTunnelingTask));
    const bool splitTunneling = (co_await std::move(splitTunnelingRead)).value_or(false);
    auto ipStrategyRead = ctx.guard(std::move(ipStrategyTask));
    const IpStrategy ipStrategy = (co_await std::move(ipStrategyRead)).value_or(IpStrategy::auto_);
    auto tunnelModeRead = ctx.guard(std::move(tunnelModeTask));
    const TunnelMode tunnelMode = (co_await std::move(tunnelModeRead)).value_or(TunnelMode::tun);
    auto forceLandscapeRead = ctx.guard(std::move(forceLandscapeTask));
    // A missing value falls back to a fixed default, except landscape, which falls back to the
    // default supplied in the inputs.
    const bool forceLandscape = (co_await std::move(forceLandscapeRead)).value_or(inputs_.forceLandscapeDefault);

    auto serverRead = ctx.guard(serversRepository_->getSelectedServer());
    const std::optional<VpnConfiguration> server = co_await std::move(serverRead);
    // When a server is selected but no id has been stored yet, its ip is stored once as the
    // current server id.
    if (server) {
        auto storedIdRead = ctx.guard(preferences_->currentServerId());
        const std::optional<QString> storedId = co_await std::move(storedIdRead);
        if (!storedId) {
            auto store = ctx.guard(preferences_->setCurrentServerId(server->ip()));
            co_await std::move(store);
            logger_->info(QStringLiteral("First server selected: ") + server->ip());
        }
    }

    logger_->info(QStringLiteral("App initialized, theme: %1, language: %2, protocol: %3, splitTunneling: %4, "
                                 "ipStrategy: %5, tunnelMode: %6, autoConnect: %7, forceLandscapeOrientation: %8")
                      .arg(key(theme), key(language), key(protocol), boolText(splitTunneling), key(ipStrategy),
                           key(tunnelMode), boolText(autoConnect), boolText(forceLandscape)));
    // A single emit sets every field read above together with the selected server.
    AppState next = ctx.state();
    next.autoConnect = autoConnect;
    next.theme = ThemeSelection{theme, colorsFor(theme)};
    next.language = language;
    next.protocol = protocol;
    next.enableSplitTunneling = splitTunneling;
    next.ipStrategy = ipStrategy;
    next.tunnelMode = tunnelMode;
    next.forceLandscapeOrientation = forceLandscape;
    next.selectedServer = server;
    ctx.emit(std::move(next));

    // The desktop core sends no statistics, so the traffic texts normally keep their values.
    own(vpnManager_->subscribeToStats().listen(
        [this](const StatusMessage &stats) { add(app_bloc::TrafficStatsEvent{stats}); }));
}

QCoro::Task<> AppBloc::bringVpnUp(Context ctx) {
    // Cached subscription figures are shown before core init, but only when the cached status is
    // active; otherwise the first subscription emit comes after the live check below.
    auto expiryRead = ctx.guard(subscriptionUseCase_->getExpireDate());
    std::optional<QDateTime> expiry = co_await std::move(expiryRead);
    auto statusRead = ctx.guard(subscriptionUseCase_->getCachedSubscriptionStatus());
    const bool cachedActive = co_await std::move(statusRead);
    auto trafficRead = ctx.guard(subscriptionUseCase_->getCachedTrafficInfo());
    TrafficInfo traffic = co_await std::move(trafficRead);
    auto announceRead = ctx.guard(subscriptionUseCase_->getCachedAnnounce());
    std::optional<QString> announce = co_await std::move(announceRead);
    if (cachedActive) emitSubscription(ctx, std::move(expiry), traffic, std::move(announce));

    // As in the initial handler, an init failure still fires OnVpnCoreReady before it is rethrown.
    std::exception_ptr initFailure;
    try {
        auto init = ctx.guard(vpnManager_->init());
        co_await std::move(init);
    } catch (const std::exception &) {
        initFailure = std::current_exception();
    }
    if (ctx.isDone()) co_return;
    eventBus_->fire(OnVpnCoreReady{});
    if (initFailure) std::rethrow_exception(initFailure);

    // The isSubscribed result below is discarded; what reaches the state are the cached figures
    // re-read after it.
    auto reconcile = ctx.guard(vpnManager_->reconcileRunningState());
    co_await std::move(reconcile);
    auto subscribed = ctx.guard(subscriptionUseCase_->isSubscribed());
    co_await std::move(subscribed);
    try {
        auto follow = ctx.guard(vpnManager_->subscribeToVpnState());
        co_await std::move(follow);
    } catch (const std::exception &) {
        onError(std::current_exception());  // reported; the bring-up goes on
    }

    // Unlike the first emit, this one runs whatever the cached status, so absent values clear the
    // shown figures.
    auto expiryAgain = ctx.guard(subscriptionUseCase_->getExpireDate());
    expiry = co_await std::move(expiryAgain);
    auto trafficAgain = ctx.guard(subscriptionUseCase_->getCachedTrafficInfo());
    traffic = co_await std::move(trafficAgain);
    auto announceAgain = ctx.guard(subscriptionUseCase_->getCachedAnnounce());
    announce = co_await std::move(announceAgain);
    emitSubscription(ctx, std::move(expiry), traffic, std::move(announce));

    // The timer handle is shared with the owned Subscription, so cancelling that subscription
    // stops further SubscriptionCheckRequestedEvent adds.
    auto periodic = std::make_shared<TimerHandle>(
        scheduler_->periodic(kSubscriptionCheckInterval, [this] { add(app_bloc::SubscriptionCheckRequestedEvent{}); }));
    own(Subscription([periodic] { periodic->cancel(); }));

    auto basePathRead = ctx.guard(preferences_->basePath());
    const QString basePath = co_await std::move(basePathRead);
    // Started without being awaited, so bring-up finishes while rule sets are prepared. The helper
    // takes copies of the services and basePath rather than this, so nothing it touches depends on
    // the bloc.
    [[maybe_unused]] auto detached = prepareRuleSets(srsFilesService_, srsUpdateService_, logger_, basePath);
}

QCoro::Task<> AppBloc::prepareRuleSets(std::shared_ptr<AbstractSrsFilesService> files,
                                       std::shared_ptr<AbstractSrsUpdateService> updates,
                                       std::shared_ptr<Logger> logger, QString basePath) {
    // Every failure is logged and swallowed, because nothing awaits this task; if ensuring the
    // files fails, the update check is skipped.
    try {
        auto ensure = files->ensureSrsFiles(basePath);
        co_await std::move(ensure);
        auto check = updates->checkForUpdate();
        co_await std::move(check);
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Failed to prepare rule-set files"), describeException(std::current_exception()));
    }
}

// Subscription --------------------------------------------------------------------------

QCoro::Task<> AppBloc::checkSubscription(Context ctx, QString reason, bool force) {
    // Without a saved URL the check is skipped entirely and the state is left unchanged.
    auto urlRead = ctx.guard(preferences_->subscriptionUrl());
    const std::optional<QString> url = co_await std::move(urlRead);
    if (!url || url->isEmpty()) {
        logger_->info(QStringLiteral("No subscription URL saved, skipping subscription check"));
        co_return;
    }
    logger_->info(QStringLiteral("Checking subscription status (") + reason + QLatin1Char(')'));
    // force clears the use case's cache first; the periodic check forces it, while resume does
    // not.
    if (force) subscriptionUseCase_->clearCache();
    logger_->warning(QStringLiteral("AGENT_LOG H1 ") + reason + QStringLiteral(" -> subscription check started, vpnState=") +
                     connectionStatusName(ctx.state().connectionStatus));
    auto subscribed = ctx.guard(subscriptionUseCase_->isSubscribed());
    co_await std::move(subscribed);
    // After a failed network check the current figures are kept rather than cleared, and nothing
    // is emitted.
    if (inputs_.subscriptionCheckFailed()) {
        logger_->warning(QStringLiteral("AGENT_LOG H1 subscription check network error, vpnState=") +
                         connectionStatusName(ctx.state().connectionStatus));
        logger_->warning(QStringLiteral("Network error during subscription check, keeping current status"));
        co_return;
    }
    auto fresh = emitFreshSubscriptionData(ctx);
    co_await std::move(fresh);
}

QCoro::Task<> AppBloc::emitFreshSubscriptionData(Context ctx) {
    auto trafficRead = ctx.guard(subscriptionUseCase_->getCachedTrafficInfo());
    const TrafficInfo traffic = co_await std::move(trafficRead);
    auto announceRead = ctx.guard(subscriptionUseCase_->getCachedAnnounce());
    const std::optional<QString> announce = co_await std::move(announceRead);
    auto expiryRead = ctx.guard(subscriptionUseCase_->getExpireDate());
    const std::optional<QDateTime> expiry = co_await std::move(expiryRead);
    const AppState &current = ctx.state();
    // Each fresh value replaces the state's only when present, so a refresh that lacks the
    // announce, for example, keeps the previous one instead of blanking it.
    emitSubscription(ctx, expiry ? expiry : current.subscriptionExpireDate,
                     TrafficInfo{traffic.trafficLimit ? traffic.trafficLimit : current.trafficLimitBytes,
                                 traffic.trafficUsed ? traffic.trafficUsed : current.trafficUsedBytes},
                     announce ? announce : current.subscriptionAnnounce);
}

QCoro::Task<> AppBloc::handle(app_bloc::SubscriptionCheckRequestedEvent, Context ctx) {
    // The periodic check always clears the cache; any error is logged and swallowed here.
    try {
        auto check = checkSubscription(ctx, QStringLiteral("periodic"), true);
        co_await std::move(check);
    } catch (const std::exception &) {
        logger_->error(QStringLiteral("Failed to refresh subscription on timer"),
                       describeException(std::current_exception()));
    }
}

QCoro::Task<> AppBloc::handle(app_bloc::OnAppResumeEvent, Context ctx) {
    try {
        // Resume first reconciles the running state, then checks without clearing the cache; a
        // failure in either step is logged and swallowed.
        auto reconcile = ctx.guard(vpnManager_->reconcileRunningState());
        co_await std::move(reconcile);
        auto check = checkSubscription(ctx, QStringLiteral("onResume"), false);
        co_await std::move(check);
    } catch (const std::exception &) {
        logger_->error(QStringLiteral("Failed to refresh subscription on resume"),
                       describeException(std::current_exception()));
    }
}

QCoro::Task<> AppBloc::handle(app_bloc::OnAppPauseEvent, Context) { co_return; }

QCoro::Task<> AppBloc::handle(app_bloc::SubscriptionDataRefreshedEvent, Context ctx) {
    // The cache is cleared before the re-read, and absent fresh values keep the current ones.
    subscriptionUseCase_->clearCache();
    auto fresh = emitFreshSubscriptionData(ctx);
    co_await std::move(fresh);
}

QCoro::Task<> AppBloc::handle(app_bloc::SubscriptionStatusChangedEvent event, Context ctx) {
    logger_->info(QStringLiteral("Subscription status changed to: ") + boolText(event.active));
    auto expiryRead = ctx.guard(subscriptionUseCase_->getExpireDate());
    std::optional<QDateTime> expiry = co_await std::move(expiryRead);
    auto trafficRead = ctx.guard(subscriptionUseCase_->getCachedTrafficInfo());
    const TrafficInfo traffic = co_await std::move(trafficRead);
    auto announceRead = ctx.guard(subscriptionUseCase_->getCachedAnnounce());
    std::optional<QString> announce = co_await std::move(announceRead);
    // Here absent values overwrite the state, so an expiry missing from the cache clears the shown
    // date and sets days left to 0.
    emitSubscription(ctx, std::move(expiry), traffic, std::move(announce));
}

// Simple state changes ------------------------------------------------------------------

QCoro::Task<> AppBloc::handle(app_bloc::OnConfigLoadEvent event, Context ctx) {
    AppState next = ctx.state();
    next.mainAppConfig = std::move(event.config);
    ctx.emit(std::move(next));
    co_return;
}

QCoro::Task<> AppBloc::handle(app_bloc::CurrentServerUpdatedEvent event, Context ctx) {
    logger_->info(QStringLiteral("Server changed to ") + serverText(event.server));
    // A cleared selection stores an empty id rather than removing the preference.
    auto store = ctx.guard(preferences_->setCurrentServerId(event.server ? event.server->ip() : QString()));
    co_await std::move(store);
    AppState next = ctx.state();
    next.selectedServer = std::move(event.server);
    ctx.emit(std::move(next));
}

QCoro::Task<> AppBloc::handle(app_bloc::UpdateVpnStateEvent event, Context ctx) {
    AppState next = ctx.state();
    next.connectionStatus = event.status;
    ctx.emit(std::move(next));
    co_return;
}

QCoro::Task<> AppBloc::handle(app_bloc::TrafficStatsEvent event, Context ctx) {
    // Frames without traffic keep the previous texts.
    if (!event.stats.trafficAvailable) co_return;
    AppState next = ctx.state();
    next.downloadSpeed = megabytes(event.stats.downlink) + QStringLiteral(" MB/S");
    next.uploadSpeed = megabytes(event.stats.uplink) + QStringLiteral(" MB/S");
    // The total adds both directions: 1 MiB up and 0.5 MiB down show "1.5 MB".
    next.allTraffic = megabytes(event.stats.uplinkTotal + event.stats.downlinkTotal) + QStringLiteral(" MB");
    ctx.emit(std::move(next));
}

// Settings ------------------------------------------------------------------------------

template <typename Value>
QCoro::Task<> AppBloc::storeSetting(Context ctx, QCoro::Task<> store, Value AppState::*field, Value value,
                                    QString logLine) {
    // The state changes only after the store succeeds; a failed write leaves the field as it was
    // and skips the log line.
    auto storing = ctx.guard(std::move(store));
    co_await std::move(storing);
    AppState next = ctx.state();
    next.*field = std::move(value);
    ctx.emit(std::move(next));
    logger_->info(logLine);
}

QCoro::Task<> AppBloc::handle(app_bloc::SelectTunnelModeEvent event, Context ctx) {
    // This handler is also reached from the bus's TunnelModeChanged, so a mode already stored
    // elsewhere is written again.
    auto storing = storeSetting(ctx, preferences_->setCurrentTunnelMode(event.tunnelMode), &AppState::tunnelMode,
                                event.tunnelMode, QStringLiteral("Tunnel mode changed to ") + key(event.tunnelMode));
    co_await std::move(storing);
}

QCoro::Task<> AppBloc::handle(app_bloc::SelectIpStrategyEvent event, Context ctx) {
    auto storing = storeSetting(ctx, preferences_->setCurrentIpStrategy(event.ipStrategy), &AppState::ipStrategy,
                                event.ipStrategy, QStringLiteral("IP strategy changed to ") + key(event.ipStrategy));
    co_await std::move(storing);
}

QCoro::Task<> AppBloc::handle(app_bloc::SelectProtocolEvent event, Context ctx) {
    auto storing = storeSetting(ctx, preferences_->setCurrentProtocol(event.protocol), &AppState::protocol,
                                event.protocol, QStringLiteral("Protocol changed to ") + key(event.protocol));
    co_await std::move(storing);
}

QCoro::Task<> AppBloc::handle(app_bloc::AutoConnectChangedEvent event, Context ctx) {
    auto storing = storeSetting(ctx, preferences_->setAutoConnect(event.enabled), &AppState::autoConnect, event.enabled,
                                QStringLiteral("Auto-connect changed to ") + boolText(event.enabled));
    co_await std::move(storing);
}

QCoro::Task<> AppBloc::handle(app_bloc::ForceLandscapeOrientationChangedEvent event, Context ctx) {
    auto store = ctx.guard(preferences_->setForceLandscapeOrientation(event.enabled));
    co_await std::move(store);
    // Unlike the other toggles, this one also sends an analytics event, after the store succeeds.
    sendAnalyticsEvent(AnalyticsEventNames::settingsForceLandscapeOrientationToggleTapped,
                       asEnabledParam(event.enabled));
    logger_->info(QStringLiteral("Force landscape orientation changed to ") + boolText(event.enabled));
    AppState next = ctx.state();
    next.forceLandscapeOrientation = event.enabled;
    ctx.emit(std::move(next));
}

QCoro::Task<> AppBloc::handle(app_bloc::SelectLanguageEvent event, Context ctx) {
    auto storing = storeSetting(ctx, preferences_->setCurrentLanguage(event.language), &AppState::language,
                                event.language, QStringLiteral("Language changed to ") + key(event.language));
    co_await std::move(storing);

    // Changing language re-prepares the server list and takes the server it returns as the
    // selection, which may be none.
    auto prepare = ctx.guard(serversRepository_->prepare());
    std::optional<VpnConfiguration> server = co_await std::move(prepare);
    AppState next = ctx.state();
    next.selectedServer = std::move(server);
    ctx.emit(std::move(next));
    logger_->info(QStringLiteral("Servers localizations updated"));
}

QCoro::Task<> AppBloc::handle(app_bloc::SelectThemeEvent event, Context ctx) {
    logger_->info(QStringLiteral("Try to change theme"));
    auto storedRead = ctx.guard(preferences_->currentTheme());
    const std::optional<ThemeType> stored = co_await std::move(storedRead);
    // Compared with the stored choice rather than the state, so an absent preference never matches
    // and re-picking the stored theme does nothing.
    if (stored == event.type) {
        logger_->info(QStringLiteral("The selected theme is equal to the current theme. Theme not changed"));
        co_return;
    }
    AppState next = ctx.state();
    // A user choice is stored first, and then its own colors are applied.
    if (!event.fromSystem) {
        auto store = ctx.guard(preferences_->setCurrentTheme(event.type));
        co_await std::move(store);
        // The state is read again after the store, so the emit builds on the latest fields rather
        // than the copy taken before the await.
        next = ctx.state();
        next.theme = ThemeSelection{event.type, colorsFor(event.type)};
        ctx.emit(std::move(next));
        logger_->info(QStringLiteral("Theme changed to ") + key(event.type));
        co_return;
    }
    // A system appearance change recolors only when the stored theme is auto or unset; the
    // selection stays auto, with colors derived from the reported type.
    if (!stored || *stored == ThemeType::auto_) {
        next.theme = ThemeSelection{ThemeType::auto_, colorsFor(event.type)};
        ctx.emit(std::move(next));
        logger_->info(QStringLiteral("The theme colors changed for auto theme"));
    }
}

// VPN -----------------------------------------------------------------------------------

QCoro::Task<> AppBloc::handle(app_bloc::TurnOffVpnTappedEvent, Context ctx) {
    // When already disconnected there is nothing to turn off, and no Disconnecting event is fired.
    if (ctx.state().connectionStatus == ConnectionStatus::Disconnected) co_return;
    // Disconnecting is announced on the bus before disabling; this bloc's connectionStatus follows
    // through the UpdateVpnStateEvent that its bus subscription adds.
    eventBus_->fire(VpnStateChanged(ConnectionStatus::Disconnecting));
    auto disable = ctx.guard(vpnManager_->disableVpn());
    co_await std::move(disable);
    AppState next = ctx.state();
    // The traffic texts are reset to zero only after disable succeeds.
    next.downloadSpeed = QStringLiteral("0 MB/S");
    next.uploadSpeed = QStringLiteral("0 MB/S");
    next.allTraffic = QStringLiteral("0 MB");
    ctx.emit(std::move(next));
}

}  // namespace nimbra
