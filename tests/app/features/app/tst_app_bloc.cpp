/*
 * Drives AppBloc through its start, the periodic subscription check, settings events and bus
 * events, using recording fakes. These are a subscription use case, a fixed servers repository, an
 * SRS service, analytics and an error observer, plus the shared RecordingVpnManager and a
 * ManualScheduler whose clock moves only when a test advances it. SetUp counts OnVpnCoreReady and
 * records each VpnStateChanged from the bus. Each test builds a bloc, then calls settle to send a
 * marker config event and wait for it, which works because the bloc handles one event at a time.
 * Results are read from the emitted states, the fakes' call lists, the preferences store and the
 * logger history.
 */
#include "core/async/scheduler.h"
#include "core/event_bus/event_bus.h"
#include "core/event_bus/lifecycle_events.h"
#include "domain/connection_events.h"
#include "domain/server_events.h"
#include "features/app/app_events.h"
#include "features/auth/auth_events.h"
#include "features/servers/servers_events.h"
#include "features/splash/splash_events.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/preferences/tunnel_mode_events.h"
#include "features/app/app_bloc.h"
#include "features/servers/servers_repository.h"
#include "features/srs_files/srs_files_service.h"
#include "features/srs_files/srs_update_service.h"
#include "features/subscription/subscription_use_case.h"
#include "features/vpn_connection/vpn_manager.h"
#include "preferences_fixture.h"
#include "recording_vpn_manager.h"
#include "test_support.h"

using namespace nimbra;
using namespace nimbra::app_bloc;
using namespace std::chrono_literals;
using nimbra::test::RecordingVpnManager;

namespace {

// These constants place expiry dates relative to the scheduler clock. The extra kHourMs added
// below keeps a date just past a whole number of days, so it rounds down to that number.
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
constexpr qint64 kHourMs = 60LL * 60 * 1000;

// One snapshot of what the fake use case serves: expiry, traffic and announce text.
struct Figures {
    std::optional<QDateTime> expiry;
    TrafficInfo traffic;
    std::optional<QString> announce;
};

// The account figures as the use case caches them; a check may replace them (`afterCheck`)
// and may report a network failure.
class RecordingSubscriptionUseCase final : public AbstractSubscriptionUseCase {
public:
    Figures figures;
    bool cachedActive = true;
    // When set, a successful check replaces figures with these, as a real check would refresh the
    // cache.
    std::optional<Figures> afterCheck;
    // checkFails is copied into lastCheckFailed at each check. The bloc reads that flag through
    // subscriptionCheckFailed in makeBloc, because isSubscribed still returns true.
    bool checkFails = false;
    bool lastCheckFailed = false;
    int checks = 0;
    int cacheClears = 0;

    // Failure shows only through lastCheckFailed, and on failure the figures stay as they were.
    QCoro::Task<bool> isSubscribed() override {
        ++checks;
        lastCheckFailed = checkFails;
        if (afterCheck && !checkFails) figures = *afterCheck;
        co_return true;
    }
    QCoro::Task<bool> getCachedSubscriptionStatus() override { co_return bool(cachedActive); }
    QCoro::Task<std::optional<QDateTime>> getExpireDate() override {
        // Each getter returns a copy made at call time, so later changes to figures affect only
        // later reads.
        co_return std::optional<QDateTime>(figures.expiry);
    }
    QCoro::Task<std::optional<QString>> getCachedAnnounce() override {
        co_return std::optional<QString>(figures.announce);
    }
    QCoro::Task<TrafficInfo> getCachedTrafficInfo() override { co_return TrafficInfo(figures.traffic); }
    void clearCache() override { ++cacheClears; }
};

// The ip doubles as the id the bloc stores as the current server id, as the srv-1 checks show.
VpnConfiguration server(const QString &id, const QString &title) {
    UserVpnConfiguration user;
    user.ip = id;
    user.title = title;
    return VpnConfiguration(user);
}

class FixedServersRepository final : public AbstractServersRepository {
public:
    // selected is what getSelectedServer returns during the start. localized is what prepare
    // returns, which a language change applies as the selected server.
    std::optional<VpnConfiguration> selected;
    std::optional<VpnConfiguration> localized;
    // The other repository calls return empty results.
    QCoro::Task<QList<VpnConfiguration>> getServers(bool) override { co_return QList<VpnConfiguration>(); }
    QCoro::Task<std::optional<VpnConfiguration>> getSelectedServer() override {
        co_return std::optional<VpnConfiguration>(selected);
    }
    QCoro::Task<std::optional<VpnConfiguration>> getServerById(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<VpnConfiguration>> prepare() override {
        co_return std::optional<VpnConfiguration>(localized);
    }
    QCoro::Task<QList<VpnConfiguration>> updateFromSubscriptionResponse(QString, std::optional<QString>,
                                                                       std::optional<QString>,
                                                                       std::optional<QString>) override {
        co_return QList<VpnConfiguration>();
    }
    QString lastBodyHash() const override { return {}; }
};

// One object implements both SRS interfaces, so a single call list shows the order of
// ensureSrsFiles and checkForUpdate.
class RecordingSrs final : public AbstractSrsFilesService, public AbstractSrsUpdateService {
public:
    QStringList calls;
    QCoro::Task<QString> ensureSrsFiles(QString base) override {
        calls << QStringLiteral("ensure ") + base;
        co_return base + QStringLiteral("/srs");
    }
    QCoro::Task<> checkForUpdate() override {
        calls << QStringLiteral("checkForUpdate");
        co_return;
    }
};

class RecordingAnalytics final : public AbstractAnalyticsManager {
public:
    QStringList events;
    QCoro::Task<> sendEvent(AnalyticsEventNames name, AnalyticsParams params) override {
        // Records the event name with the enabled parameter. With no params it records the name
        // and a trailing space.
        events << analyticsEventName(name) + QLatin1Char(' ') + (params ? params->value("enabled") : QString());
        co_return;
    }
};

// Collects every error the bloc reports through the global observer, as describeException text.
class RecordingObserver final : public BlocObserver {
public:
    QStringList errors;
    void onError(const BlocBase &, std::exception_ptr error) override { errors << describeException(error); }
};

class AppBlocTest : public test::TempDirTest {
protected:
    // The observer is global, so TearDown clears it again after each test.
    void SetUp() override {
        BlocObserver::setGlobal(observer);
        // The cached expiry is 10 days and an hour ahead of the manual clock, which
        // daysUntilExpiry turns into 10.
        useCase->figures = Figures{QDateTime::fromMSecsSinceEpoch(scheduler->nowMs() + 10 * kDayMs + kHourMs),
                                   TrafficInfo{1000, 10}, QStringLiteral("cached news")};
        // Kept in subs so the handlers stay attached for the whole test.
        subs.push_back(bus->on<OnVpnCoreReady>([this](const OnVpnCoreReady &) { ++coreReady; }));
        subs.push_back(bus->on<VpnStateChanged>([this](const VpnStateChanged &e) { fired << e.status; }));
    }
    void TearDown() override { BlocObserver::setGlobal(nullptr); }

    // The system theme is read through a lambda over the fixture's systemDark, so a test can flip
    // it after the bloc exists.
    std::unique_ptr<AppBloc> makeBloc(bool systemIsDark = true) {
        AppBlocInputs inputs;
        inputs.initialTheme = ThemeSelection{ThemeType::dark, ColorSet::dark};
        inputs.systemIsDark = [this] { return systemDark; };
        systemDark = systemIsDark;
        inputs.forceLandscapeDefault = true;
        // Captures the shared pointer, not the fixture, so the flag stays readable for as long as
        // the bloc keeps the lambda.
        inputs.subscriptionCheckFailed = [uc = useCase] { return uc->lastCheckFailed; };
        auto bloc = std::make_unique<AppBloc>(analytics, bus, logger, prefs, servers, srs, srs, useCase, vpn,
                                              scheduler, std::move(inputs));
        // Every emitted state is recorded in order. stateSub keeps the listener alive, and each
        // makeBloc replaces it.
        stateSub = bloc->stateChanges().listen([this](const AppState &s) { states.push_back(s); });
        return bloc;
    }
    // Sends a marker event and waits until it is handled: every event sent before it is
    // then handled too, since the controller handles one event at a time.
    void settle(AppBloc &bloc) {
        MainAppConfig marker;
        // A fresh updateUrl per call makes each marker distinct, so the wait cannot match an
        // earlier marker's config.
        marker.updateRequiredConfig.updateUrl = QString::number(++markers);
        bloc.add(OnConfigLoadEvent{marker});
        ASSERT_TRUE(test::spinUntil([&] { return bloc.state().mainAppConfig == marker; }));
        // Drains queued Qt events, so work posted during the marker's handling also runs.
        test::processEvents();
    }
    std::unique_ptr<AppBloc> started() {
        auto bloc = makeBloc();
        settle(*bloc);
        return bloc;
    }
    // Looks for an exact message in the logger's history, not a substring.
    bool logged(const QString &text) const {
        for (const auto &record : logger->history())
            if (record.message == text) return true;
        return false;
    }
    template <typename T>
    T read(QCoro::Task<T> task) {
        return test::await(std::move(task));
    }

    // Timers fire only when a test advances the clock past them.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    // Preferences live in the fixture's temporary directory and use the same manual scheduler.
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    std::shared_ptr<RecordingVpnManager> vpn = std::make_shared<RecordingVpnManager>(scheduler);
    std::shared_ptr<RecordingSubscriptionUseCase> useCase = std::make_shared<RecordingSubscriptionUseCase>();
    std::shared_ptr<FixedServersRepository> servers = std::make_shared<FixedServersRepository>();
    std::shared_ptr<RecordingSrs> srs = std::make_shared<RecordingSrs>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    bool systemDark = true;
    int coreReady = 0;
    int markers = 0;
    QList<ConnectionStatus> fired;
    std::vector<AppState> states;
    std::vector<Subscription> subs;
    Subscription stateSub;
};

}  // namespace

// Days are whole days rounded down from expiry minus now. 3 days 23 hours gives 3, one millisecond
// short of a day gives 0, a past or missing expiry gives 0, and 10000 days is capped at 9999.
TEST(AppBlocDays, DaysUntilExpiryAreWholeDaysClampedTo0To9999) {
    const qint64 now = 1'700'000'000'000;
    struct Case {
        std::optional<qint64> offsetMs;
        int days;
    };
    const Case cases[] = {
        {3 * kDayMs + 23 * kHourMs, 3}, {kDayMs, 1},        {kDayMs - 1, 0},   {-kHourMs, 0},
        {-400 * kDayMs, 0},              {10'000 * kDayMs, 9999}, {std::nullopt, 0},
    };
    for (const Case &c : cases) {
        const auto expiry = c.offsetMs ? std::optional(QDateTime::fromMSecsSinceEpoch(now + *c.offsetMs)) : std::nullopt;
        EXPECT_EQ(AppBloc::daysUntilExpiry(expiry, now), c.days) << (c.offsetMs ? *c.offsetMs : -1);
    }
    EXPECT_TRUE(AppBloc::forceLandscapeDefaultFor(1280, 600));
    EXPECT_FALSE(AppBloc::forceLandscapeDefaultFor(599.5, 900));
}

TEST_F(AppBlocTest, AStartBringsTheVpnUpThenShowsTheStoredSettings) {
    // These stored settings differ from the view's initial dark theme, so the final state can
    // match them only if they were read.
    test::await(prefs->setCurrentTheme(ThemeType::auto_));
    test::await(prefs->setCurrentLanguage(Languages::russian));
    test::await(prefs->setCurrentTunnelMode(TunnelMode::both));
    test::await(prefs->setAutoConnect(true));
    test::await(prefs->setBasePath(temp.path()));
    servers->selected = server(QStringLiteral("srv-1"), QStringLiteral("Finland"));
    const QDateTime renewed = QDateTime::fromMSecsSinceEpoch(scheduler->nowMs() + 30 * kDayMs + kHourMs);
    // The check replaces the cached figures, which lets states[0] and states[1] tell the cached
    // values from the refreshed ones.
    useCase->afterCheck = Figures{renewed, TrafficInfo{2000, 20}, QStringLiteral("fresh news")};

    // A light system makes the stored auto theme resolve to the light colour set.
    auto bloc = makeBloc(/*systemIsDark=*/false);
    settle(*bloc);
    // Waiting for both SRS calls means the whole bring-up, including the update check, has run.
    ASSERT_TRUE(test::spinUntil([&] { return srs->calls.size() == 2; }));

    EXPECT_EQ(vpn->calls, (QStringList{"init", "reconcileRunningState", "subscribeToVpnState"}));
    EXPECT_EQ(useCase->checks, 1);
    EXPECT_EQ(coreReady, 2) << "once after init, once after the whole bring-up";
    EXPECT_EQ(srs->calls, (QStringList{"ensure " + temp.path(), "checkForUpdate"}));
    EXPECT_TRUE(observer->errors.isEmpty()) << observer->errors.join('\n').toStdString();

    // The cached figures show at once, the refreshed ones after the check.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0].subscriptionDaysLeft, 10);
    EXPECT_EQ(states[0].subscriptionAnnounce, QStringLiteral("cached news"));
    EXPECT_EQ(states[0].theme.type, ThemeType::dark) << "the settings are read after the bring-up";
    EXPECT_EQ(states[1].subscriptionDaysLeft, 30);

    const AppState &s = bloc->state();
    EXPECT_EQ(s.theme, (ThemeSelection{ThemeType::auto_, ColorSet::light})) << "auto follows the light system";
    EXPECT_EQ(s.language, Languages::russian);
    EXPECT_EQ(s.tunnelMode, TunnelMode::both);
    EXPECT_TRUE(s.autoConnect);
    EXPECT_EQ(s.protocol, Protocols::auto_);
    EXPECT_EQ(s.ipStrategy, IpStrategy::auto_);
    EXPECT_FALSE(s.enableSplitTunneling);
    EXPECT_TRUE(s.forceLandscapeOrientation) << "nothing stored: the view's default";
    EXPECT_EQ(s.selectedServer, servers->selected);
    EXPECT_EQ(s.subscriptionExpireDate, renewed);
    EXPECT_EQ(s.trafficUsedBytes, 20);
    EXPECT_EQ(s.trafficLimitBytes, 2000);
    // No server id was stored, so the selected server's id is saved and logged as the first
    // selection.
    EXPECT_EQ(read(prefs->currentServerId()), QStringLiteral("srv-1"));
    EXPECT_TRUE(logged(QStringLiteral("First server selected: srv-1")));
    EXPECT_TRUE(logged(QStringLiteral("App initialized, theme: auto, language: russian, protocol: auto, "
                                      "splitTunneling: false, ipStrategy: auto, tunnelMode: both, autoConnect: true, "
                                      "forceLandscapeOrientation: true")));
}

TEST_F(AppBlocTest, AnInactiveCachedStatusShowsNoFiguresBeforeTheCheckAndAStoredServerIdStays) {
    // An inactive cached status shows no cached figures. Every emitted state comes after the
    // check, so each one carries an announce.
    useCase->cachedActive = false;
    servers->selected = server(QStringLiteral("srv-2"), QStringLiteral("Spain"));
    // A stored id is kept even though the repository selects a different server.
    test::await(prefs->setCurrentServerId(QStringLiteral("srv-9")));
    auto bloc = started();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states[0].subscriptionDaysLeft, 10) << "the first emission is the one after the check";
    EXPECT_EQ(std::count_if(states.begin(), states.end(),
                            [](const AppState &s) { return s.subscriptionAnnounce.has_value(); }),
              static_cast<long>(states.size()));
    EXPECT_EQ(read(prefs->currentServerId()), QStringLiteral("srv-9"));
    EXPECT_FALSE(logged(QStringLiteral("First server selected: srv-2")));
}

TEST_F(AppBlocTest, AFailedInitStillRevealsTheWindowTwiceAndIsReported) {
    // The fake's init fails. The bring-up stops there and the error reaches the observer, yet
    // OnVpnCoreReady still fires twice and no periodic timer is set.
    vpn->initFails = true;
    auto bloc = started();
    EXPECT_EQ(coreReady, 2);
    EXPECT_EQ(vpn->calls, QStringList{"init"}) << "the bring-up stops at the failure";
    EXPECT_EQ(observer->errors, QStringList{"core library missing"});
    EXPECT_EQ(scheduler->pendingTimers(), 0) << "no periodic check without a bring-up";
    EXPECT_EQ(bloc->state().theme, (ThemeSelection{ThemeType::dark, ColorSet::dark})) << "the view's initial theme";
}

TEST_F(AppBlocTest, AFailureToFollowTheVpnStateIsReportedAndTheBringUpGoesOn) {
    // Failing to follow the VPN state is reported but does not stop the bring-up: the periodic
    // timer and the figures still come.
    vpn->followFails = true;
    auto bloc = started();
    EXPECT_EQ(observer->errors, QStringList{"state stream refused"});
    EXPECT_EQ(coreReady, 2);
    EXPECT_EQ(scheduler->pendingTimers(), 1) << "the periodic check still starts";
    EXPECT_EQ(bloc->state().subscriptionDaysLeft, 10);
}

TEST_F(AppBlocTest, TheSubscriptionIsCheckedEveryTwoHoursAndANetworkErrorKeepsTheFigures) {
    // A subscription URL must be stored, or the periodic check is skipped.
    test::await(prefs->setSubscriptionUrl(QStringLiteral("https://sub.nimbra.example/s/1")));
    auto bloc = started();
    ASSERT_EQ(useCase->checks, 1);

    // 3 days 23 hours ahead, so the days shown after the next check must round down to 3.
    useCase->afterCheck = Figures{QDateTime::fromMSecsSinceEpoch(scheduler->nowMs() + 3 * kDayMs + 23 * kHourMs),
                                  TrafficInfo{5000, 50}, QStringLiteral("renewed")};
    // One second before the two-hour mark nothing runs, and the last second fires the timer. This
    // fixes the period at exactly 7200 seconds.
    scheduler->advance(7199s);
    settle(*bloc);
    EXPECT_EQ(useCase->checks, 1);
    scheduler->advance(1s);
    settle(*bloc);
    EXPECT_EQ(useCase->checks, 2);
    EXPECT_EQ(useCase->cacheClears, 1) << "the periodic check is forced";
    EXPECT_EQ(bloc->state().subscriptionDaysLeft, 3);
    EXPECT_EQ(bloc->state().trafficUsedBytes, 50);
    EXPECT_TRUE(logged(QStringLiteral("Checking subscription status (periodic)")));
    EXPECT_TRUE(logged(QStringLiteral("AGENT_LOG H1 periodic -> subscription check started, vpnState=Disconnected")));

    // Unreachable service: the figures stay what they were.
    const AppState before = bloc->state();
    // The fake leaves its figures alone on failure. The bloc sees the failure through
    // lastCheckFailed and logs a network error without changing the state.
    useCase->checkFails = true;
    useCase->afterCheck = Figures{std::nullopt, TrafficInfo{}, std::nullopt};
    scheduler->advance(7200s);
    settle(*bloc);
    EXPECT_EQ(useCase->checks, 3);
    EXPECT_EQ(bloc->state().subscriptionDaysLeft, before.subscriptionDaysLeft);
    EXPECT_EQ(bloc->state().subscriptionAnnounce, QStringLiteral("renewed"));
    EXPECT_TRUE(logged(QStringLiteral("AGENT_LOG H1 subscription check network error, vpnState=Disconnected")));
    EXPECT_TRUE(logged(QStringLiteral("Network error during subscription check, keeping current status")));

    // A resume reconciles and checks without clearing the cache.
    const int clears = useCase->cacheClears;
    // A resume comes through the bus, so processEvents delivers it before settle waits.
    bus->fire(OnResumeLifecycleEvent{});
    test::processEvents();
    settle(*bloc);
    EXPECT_EQ(useCase->checks, 4);
    EXPECT_EQ(useCase->cacheClears, clears);
    // reconcileRunningState ran once in the bring-up and once on resume.
    EXPECT_EQ(vpn->calls.count("reconcileRunningState"), 2);
    EXPECT_TRUE(logged(QStringLiteral("Checking subscription status (onResume)")));
}

TEST_F(AppBlocTest, WithoutASubscriptionUrlTheCheckIsSkipped) {
    auto bloc = started();
    // No URL is stored here, so when the timer fires the bloc logs a skip instead of checking.
    scheduler->advance(7200s);
    settle(*bloc);
    EXPECT_EQ(useCase->checks, 1) << "only the bring-up's check";
    EXPECT_TRUE(logged(QStringLiteral("No subscription URL saved, skipping subscription check")));
}

TEST_F(AppBlocTest, RefreshedDataFallsBackToTheCurrentFiguresAndAStatusChangeTakesTheUseCasesOnes) {
    auto bloc = started();
    const AppState before = bloc->state();
    // The refreshed figures have no expiry, no limit and no announce. The bloc keeps its current
    // values for those and takes only the used traffic, 99.
    useCase->figures = Figures{std::nullopt, TrafficInfo{std::nullopt, 99}, std::nullopt};
    bus->fire(OnSubscriptionDataRefreshed{});
    test::processEvents();
    settle(*bloc);
    EXPECT_EQ(useCase->cacheClears, 1);
    EXPECT_EQ(bloc->state().subscriptionExpireDate, before.subscriptionExpireDate);
    EXPECT_EQ(bloc->state().subscriptionDaysLeft, 10);
    EXPECT_EQ(bloc->state().trafficLimitBytes, 1000);
    EXPECT_EQ(bloc->state().trafficUsedBytes, 99);
    EXPECT_EQ(bloc->state().subscriptionAnnounce, QStringLiteral("cached news"));

    // A status change to false clears the figures outright instead of falling back, so days become
    // 0 and the limit and announce become empty.
    bus->fire(OnSubscriptionStatusChanged(false));
    test::processEvents();
    settle(*bloc);
    EXPECT_TRUE(logged(QStringLiteral("Subscription status changed to: false")));
    EXPECT_EQ(bloc->state().subscriptionExpireDate, std::nullopt);
    EXPECT_EQ(bloc->state().subscriptionDaysLeft, 0);
    EXPECT_EQ(bloc->state().trafficLimitBytes, std::nullopt);
    EXPECT_EQ(bloc->state().subscriptionAnnounce, std::nullopt);
}

TEST_F(AppBlocTest, ThemeSelectionRules) {
    struct Case {
        const char *name;
        std::optional<ThemeType> stored;
        SelectThemeEvent event;
        bool systemDarkAtStart;
        std::optional<ThemeSelection> emitted;  // none: nothing is emitted
        std::optional<ThemeType> storedAfter;
    };
    // System events matter only when the stored theme is auto or unset, and they change colours
    // without writing a theme, which is why the unset case stays unset. A user pick is stored and
    // emitted unless it equals the stored theme.
    const Case cases[] = {
        {"dark stays with a light system", ThemeType::dark, {ThemeType::light, true}, false, std::nullopt,
         ThemeType::dark},
        {"auto follows the system turning light", ThemeType::auto_, {ThemeType::light, true}, true,
         ThemeSelection{ThemeType::auto_, ColorSet::light}, ThemeType::auto_},
        {"unset counts as auto for the system", std::nullopt, {ThemeType::light, true}, false,
         ThemeSelection{ThemeType::auto_, ColorSet::light}, std::nullopt},
        {"the stored theme again", ThemeType::light, {ThemeType::light, false}, true, std::nullopt, ThemeType::light},
        {"user picks light", ThemeType::dark, {ThemeType::light, false}, true,
         ThemeSelection{ThemeType::light, ColorSet::light}, ThemeType::light},
        {"user picks auto on a dark system", ThemeType::light, {ThemeType::auto_, false}, true,
         ThemeSelection{ThemeType::auto_, ColorSet::dark}, ThemeType::auto_},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own preferences directory, so a theme stored by one case cannot leak
        // into the next.
        QTemporaryDir dir;
        prefs = test::makePreferences(dir.path(), scheduler);
        if (c.stored) test::await(prefs->setCurrentTheme(*c.stored));
        states.clear();
        auto bloc = makeBloc(c.systemDarkAtStart);
        settle(*bloc);
        // For a system event the fixture's flag changes first, so the bloc's systemIsDark call
        // sees the new system theme.
        if (c.event.fromSystem) systemDark = c.event.type == ThemeType::dark;
        const ThemeSelection themeBefore = bloc->state().theme;
        const std::size_t before = states.size();
        bloc->add(c.event);
        settle(*bloc);
        ASSERT_EQ(states.size(), before + (c.emitted ? 2 : 1)) << "the marker's emission and the theme's, if any";
        EXPECT_EQ(bloc->state().theme, c.emitted.value_or(themeBefore));
        EXPECT_EQ(read(prefs->currentTheme()), c.storedAfter);
    }
    EXPECT_TRUE(logged(QStringLiteral("The selected theme is equal to the current theme. Theme not changed")));
    EXPECT_TRUE(logged(QStringLiteral("The theme colors changed for auto theme")));
    EXPECT_TRUE(logged(QStringLiteral("Theme changed to auto")));
}

TEST_F(AppBlocTest, TurningOffWhileDisconnectedDoesNothingOtherwiseItDisconnectsAndResetsTraffic) {
    auto bloc = started();
    // Turning off while disconnected neither fires a state change nor calls disableVpn.
    bloc->add(TurnOffVpnTappedEvent{});
    settle(*bloc);
    EXPECT_TRUE(fired.isEmpty());
    EXPECT_FALSE(vpn->calls.contains("disableVpn"));

    // The bloc learns of Connected from the bus, not from a call of its own.
    bus->fire(VpnStateChanged(ConnectionStatus::Connected));
    test::processEvents();
    StatusMessage stats;
    stats.trafficAvailable = true;
    // Speeds of 1.5 MiB and 1 MiB per second show as 1.5 MB/S and 1 MB/S. Totals of 10 MiB and a
    // quarter MiB add up to 10.25 MB. So the units are powers of 1024, and whole values show no
    // decimals.
    stats.downlink = 3 * 1024 * 1024 / 2;
    stats.uplink = 1024 * 1024;
    stats.downlinkTotal = 10 * 1024 * 1024;
    stats.uplinkTotal = 1024 * 1024 / 4;
    vpn->stats.emit(stats);
    settle(*bloc);
    EXPECT_EQ(bloc->state().connectionStatus, ConnectionStatus::Connected);
    EXPECT_EQ(bloc->state().downloadSpeed, QStringLiteral("1.5 MB/S"));
    EXPECT_EQ(bloc->state().uploadSpeed, QStringLiteral("1 MB/S"));
    EXPECT_EQ(bloc->state().allTraffic, QStringLiteral("10.25 MB"));

    fired.clear();
    bloc->add(TurnOffVpnTappedEvent{});
    settle(*bloc);
    // Turning off while connected fires Disconnecting on the bus, calls disableVpn once and zeroes
    // the speed and total texts.
    EXPECT_EQ(fired, QList<ConnectionStatus>{ConnectionStatus::Disconnecting});
    EXPECT_EQ(vpn->calls.count("disableVpn"), 1);
    EXPECT_EQ(bloc->state().connectionStatus, ConnectionStatus::Disconnecting) << "the bus event came back";
    EXPECT_EQ(bloc->state().downloadSpeed, QStringLiteral("0 MB/S"));
    EXPECT_EQ(bloc->state().uploadSpeed, QStringLiteral("0 MB/S"));
    EXPECT_EQ(bloc->state().allTraffic, QStringLiteral("0 MB"));
}

TEST_F(AppBlocTest, SettingsAreStoredEmittedAndLogged) {
    // prepare returns this server, which the language change applies as the selected server.
    servers->localized = server(QStringLiteral("srv-1"), QStringLiteral("Финляндия"));
    auto bloc = started();
    // All the events are queued before one settle, since the bloc handles them in order and the
    // marker comes last.
    bloc->add(SelectTunnelModeEvent{TunnelMode::systemProxy});
    bloc->add(SelectIpStrategyEvent{IpStrategy::ipv4Only});
    bloc->add(SelectProtocolEvent{Protocols::trojan});
    bloc->add(AutoConnectChangedEvent{true});
    bloc->add(ForceLandscapeOrientationChangedEvent{false});
    bloc->add(SelectLanguageEvent{Languages::english});
    settle(*bloc);

    const AppState &s = bloc->state();
    EXPECT_EQ(s.tunnelMode, TunnelMode::systemProxy);
    EXPECT_EQ(s.ipStrategy, IpStrategy::ipv4Only);
    EXPECT_EQ(s.protocol, Protocols::trojan);
    EXPECT_TRUE(s.autoConnect);
    EXPECT_FALSE(s.forceLandscapeOrientation);
    EXPECT_EQ(s.language, Languages::english);
    EXPECT_EQ(s.selectedServer, servers->localized) << "the re-localised server";
    EXPECT_EQ(read(prefs->currentTunnelMode()), TunnelMode::systemProxy);
    EXPECT_EQ(read(prefs->currentIpStrategy()), IpStrategy::ipv4Only);
    EXPECT_EQ(read(prefs->currentProtocol()), Protocols::trojan);
    EXPECT_EQ(read(prefs->autoConnect()), true);
    EXPECT_EQ(read(prefs->forceLandscapeOrientation()), false);
    EXPECT_EQ(read(prefs->currentLanguage()), Languages::english);
    // Among these settings, only the orientation toggle sends an analytics event.
    EXPECT_EQ(analytics->events, QStringList{"settingsForceLandscapeOrientationToggleTapped false"});
    for (const char *line : {"Tunnel mode changed to systemProxy", "IP strategy changed to ipv4Only",
                             "Protocol changed to trojan", "Auto-connect changed to true",
                             "Force landscape orientation changed to false", "Language changed to english",
                             "Servers localizations updated"}) {
        EXPECT_TRUE(logged(QString::fromUtf8(line))) << line;
    }
}

TEST_F(AppBlocTest, BusEventsReachTheState) {
    auto bloc = started();
    // The server change is stored under its ip and logged with its title.
    bus->fire(OnCurrentServerUpdated(std::make_shared<const VpnConfiguration>(server("srv-7", "Japan"))));
    test::processEvents();
    settle(*bloc);
    EXPECT_EQ(bloc->state().selectedServer, server("srv-7", "Japan"));
    EXPECT_EQ(read(prefs->currentServerId()), QStringLiteral("srv-7"));
    EXPECT_TRUE(logged(QStringLiteral("Server changed to Japan (srv-7)")));
    // The home screen's switch to the system proxy (TUN without rights) shows here too.
    bus->fire(TunnelModeChanged(TunnelMode::systemProxy));
    test::processEvents();
    settle(*bloc);
    EXPECT_EQ(bloc->state().tunnelMode, TunnelMode::systemProxy);
    // A server without a name is titled with its whole link: the log shows no credential.
    bus->fire(OnCurrentServerUpdated(std::make_shared<const VpnConfiguration>(server("srv-8", "ss://aes-256-gcm:ssSecret-B1@s.example:8388"))));
    test::processEvents();
    settle(*bloc);
    EXPECT_TRUE(logged(QStringLiteral("Server changed to ss://***@s.example:8388 (srv-8)")));

    // A null server clears the selection and stores an empty id. The config event is awaited
    // through its own state rather than settle, since settle's marker would replace mainAppConfig.
    bus->fire(OnCurrentServerUpdated(nullptr));
    MainAppConfig config;
    config.shareConfig.withReferralProgram = true;
    bus->fire(OnAppConfigLoad(true, std::make_shared<const MainAppConfig>(config)));
    test::processEvents();
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().mainAppConfig == config; }));
    EXPECT_EQ(bloc->state().selectedServer, std::nullopt);
    // value_or tells an empty stored id apart from no stored id.
    EXPECT_EQ(read(prefs->currentServerId()).value_or("<absent>"), QString());

    const std::size_t before = states.size();
    // A pause changes nothing, so only the marker's state is emitted.
    bus->fire(OnPauseLifecycleEvent{});
    test::processEvents();
    settle(*bloc);
    EXPECT_EQ(states.size(), before + 1) << "a pause changes nothing";
}

TEST_F(AppBlocTest, EventsOfAnyTypeWaitForTheRunningOneAndAClosedControllerLeavesQuietly) {
    // Init takes five seconds of manual time, so the start stays in progress while the two events
    // queue behind it.
    vpn->initDelay = 5s;
    auto bloc = makeBloc();
    test::processEvents();
    bloc->add(SelectProtocolEvent{Protocols::vless});
    bloc->add(TurnOffVpnTappedEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return vpn->calls == QStringList{"init"}; }));
    test::processEvents();
    EXPECT_EQ(read(prefs->currentProtocol()), std::nullopt) << "the protocol waits for the start to finish";

    scheduler->advance(5s);
    settle(*bloc);
    EXPECT_EQ(bloc->state().protocol, Protocols::vless);
    EXPECT_EQ(read(prefs->currentProtocol()), Protocols::vless);

    // Destroyed while a start waits on the core and other events wait their turn.
    auto second = makeBloc();
    test::processEvents();
    second->add(SelectProtocolEvent{Protocols::vmess});
    second->add(TurnOffVpnTappedEvent{});
    test::processEvents();
    second.reset();
    scheduler->advance(10s);
    test::processEvents();
    // Still vless from the first bloc, because the destroyed one never handled its vmess event.
    EXPECT_EQ(read(prefs->currentProtocol()), Protocols::vless);
    EXPECT_TRUE(observer->errors.isEmpty()) << observer->errors.join('\n').toStdString();
}

TEST_F(AppBlocTest, ClosingCancelsTheBusSubscriptionsAndThePeriodicCheck) {
    test::await(prefs->setSubscriptionUrl(QStringLiteral("https://sub.nimbra.example/s/1")));
    auto bloc = started();
    ASSERT_EQ(scheduler->pendingTimers(), 1);
    // close cancels the periodic timer at once and detaches from the bus, so neither a later state
    // event nor an elapsed period reaches the closed bloc.
    bloc->close();
    EXPECT_EQ(scheduler->pendingTimers(), 0);
    bus->fire(VpnStateChanged(ConnectionStatus::Connected));
    test::processEvents();
    scheduler->advance(7200s);
    test::processEvents();
    EXPECT_EQ(bloc->state().connectionStatus, ConnectionStatus::Disconnected);
    EXPECT_EQ(useCase->checks, 1);
}
