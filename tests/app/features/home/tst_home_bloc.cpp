/*
 * Checks the home screen bloc against doubles for the VPN manager, servers repository,
 * subscription use case, analytics, observer and TUN rights. Each test starts a bloc through
 * started(), which waits until the selected server has been looked up and its cached delay read.
 * The test then feeds the bloc events or bus messages. It reads back the bloc's state, the side
 * effects collected in one vector, the statuses broadcast on the bus and the pings the bloc
 * shares. A manual scheduler's virtual time drives the back-press window, the half-second loading
 * hold, the doubles' delay tests and relaunches. The tests cover quitting, connecting at the
 * start, status and timer handling, delay tests and their cache, subscription actions, onboarding,
 * menu navigation and the TUN rights question.
 */
#include "core/async/scheduler.h"
#include "core/event_bus/event_bus.h"
#include "domain/connection_events.h"
#include "domain/server_events.h"
#include "features/servers/servers_events.h"
#include "features/timer/timer_events.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "core/preferences/tunnel_mode_events.h"
#include "features/home/home_bloc.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "home_doubles.h"
#include "preferences_fixture.h"
#include "recording_vpn_manager.h"
#include "test_support.h"
#include "tun_rights_doubles.h"

using namespace nimbra;
using namespace nimbra::home_bloc;
using namespace std::chrono_literals;
using nimbra::test::RecordingVpnManager;
using namespace nimbra::test::home;

namespace {

// Counts the collected effects that hold alternative T; tests use it where other effects may be
// interleaved.
template <typename T>
int countOf(const std::vector<HomeSideEffect> &effects) {
    return int(std::count_if(effects.begin(), effects.end(),
                             [](const HomeSideEffect &e) { return std::holds_alternative<T>(e); }));
}

class HomeBlocTest : public test::TempDirTest {
protected:
    void SetUp() override {
        // The global observer collects bloc errors, which several tests require to stay empty.
        BlocObserver::setGlobal(observer);
        // Marking the onboarding done keeps the tour out of every test except the one that swaps
        // in first-run preferences.
        test::await(prefs->setHomeOnboardingCompleted());
        // Broadcast statuses land in fired, which case loops clear before each start.
        subs.push_back(bus->on<VpnStateChanged>([this](const VpnStateChanged &e) { fired.push_back(e.status); }));
    }
    void TearDown() override { BlocObserver::setGlobal(nullptr); }

    std::unique_ptr<HomeBloc> makeBloc(ConnectionStatus status = ConnectionStatus::Disconnected) {
        HomeBloc::Dependencies d;
        d.analytics = analytics;
        d.eventBus = bus;
        d.logger = logger;
        d.preferences = prefs;
        d.serversRepository = servers;
        // The repository is built over the current prefs at call time, so replacing prefs before a
        // start changes what the new bloc reads.
        d.subscriptionRepository = std::make_shared<SubscriptionRepository>(prefs, logger);
        d.subscriptionUseCase = useCase;
        d.vpnManager = vpn;
        d.scheduler = scheduler;
        d.tunRights = rights;
        // Read on each call, so a change to the use case double takes effect without rebuilding
        // the bloc.
        d.subscriptionCheckFailed = [uc = useCase] { return uc->lastCheckFailed; };
        // Every shared map is appended, keeping both order and repeats.
        d.shareServerPings = [this](const QMap<QString, PingResult> &pings) { shared.append(pings); };
        auto bloc = std::make_unique<HomeBloc>(std::move(d), status);
        // Effects from every bloc built go into the same vector, so case loops clear it before
        // each start.
        effectSub = bloc->sideEffects().listen([this](const HomeSideEffect &e) { effects.push_back(e); });
        return bloc;
    }
    // Waits until the start has looked the server up and read its delay.
    std::unique_ptr<HomeBloc> started(ConnectionStatus status = ConnectionStatus::Disconnected) {
        // The counters are zeroed so the wait and the check below see only this start.
        useCase->checks = 0;
        servers->lookups = 0;
        auto bloc = makeBloc(status);
        // Waits for a lookup, the end of server loading, and the double's selected server
        // appearing in the state.
        EXPECT_TRUE(test::spinUntil([&] { return servers->lookups > 0 && !bloc->state().isServerLoading &&
                                                 bloc->state().selectedServer == servers->selected; }));
        // A start performs exactly one subscription check.
        EXPECT_EQ(useCase->checks, 1);
        test::processEvents();
        return bloc;
    }
    // Preferences as on a first run, in their own folder.
    std::shared_ptr<Preferences> freshPreferences(const QString &name) {
        // A new folder holds no stored values, so the onboarding flag reads as not completed
        // there.
        QDir().mkpath(temp.filePath(name));
        return test::makePreferences(temp.filePath(name), scheduler);
    }
    // A back press handled at the virtual time of the call.
    void press(HomeBloc &bloc) {
        // Each press must yield at least one new effect, either a toast or a quit.
        const std::size_t before = effects.size();
        bloc.add(BackPressedEvent{});
        ASSERT_TRUE(test::spinUntil([&] { return effects.size() > before; }));
    }
    // Matches whole messages only.
    bool logged(const QString &text) const {
        for (const auto &record : logger->history())
            if (record.message == text) return true;
        return false;
    }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    std::shared_ptr<RecordingVpnManager> vpn = std::make_shared<RecordingVpnManager>(scheduler);
    std::shared_ptr<RecordingSubscriptionUseCase> useCase = std::make_shared<RecordingSubscriptionUseCase>();
    std::shared_ptr<FixedServersRepository> servers = std::make_shared<FixedServersRepository>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    // None: the rights never stand in the way, as on Linux.
    std::shared_ptr<test::FakeTunRights> rights;
    // std::vector: QList's comparison of empty POD lists trips UBSan inside Qt.
    std::vector<ConnectionStatus> fired;
    QList<QMap<QString, PingResult>> shared;
    std::vector<HomeSideEffect> effects;
    std::vector<Subscription> subs;
    Subscription effectSub;
};

TEST_F(HomeBlocTest, TwoBackPressesWithinTwoSecondsQuitAndALaterOneWarnsAgain) {
    auto bloc = started();
    // At time 0 the first press warns.
    press(*bloc);
    scheduler->advance(1900ms);
    // At 1.9 s the second press falls inside the window and quits.
    press(*bloc);
    ASSERT_TRUE(test::spinUntil([&] { return effects.size() == 2; }));
    EXPECT_TRUE(std::holds_alternative<ShowExitToast>(effects[0]));
    EXPECT_TRUE(std::holds_alternative<ExitApp>(effects[1]));

    // After quitting was asked, the next press starts over; one 3 s later warns again.
    press(*bloc);
    // The press after the quit warns at time t. The next, at t+3 s, is past the window and warns
    // afresh. The one at t+5 s comes exactly 2 s after that warning and quits.
    scheduler->advance(3s);
    press(*bloc);
    scheduler->advance(2s);
    press(*bloc);
    ASSERT_TRUE(test::spinUntil([&] { return effects.size() == 5; }));
    EXPECT_TRUE(std::holds_alternative<ShowExitToast>(effects[2]));
    EXPECT_TRUE(std::holds_alternative<ShowExitToast>(effects[3]));
    EXPECT_TRUE(std::holds_alternative<ExitApp>(effects[4])) << "exactly 2 s apart still quits";
    EXPECT_EQ(countOf<ExitApp>(effects), 2);
}

TEST_F(HomeBlocTest, TheStartConnectsByItselfOnlyWhenAllowed) {
    // Each case gives the status passed to the bloc, the preference and double settings, and the
    // vpn calls and broadcast statuses expected.
    struct Case {
        const char *name;
        ConnectionStatus status;       // the application's status when the screen opens
        bool autoConnect;
        bool checkFails;
        ConnectionStatus managerStatus;
        bool tileRequest;
        QStringList calls;
        // std::vector: QList's comparison of empty POD lists trips UBSan inside Qt.
    std::vector<ConnectionStatus> fired;
    };
    using S = ConnectionStatus;
    // In this table only the waiting tile request broadcasts Connecting; auto-connect calls
    // enableVpn with no broadcast. A failed check blocks auto-connect but not the tile request.
    const Case cases[] = {
        {"auto-connect on", S::Disconnected, true, false, S::Disconnected, false, {"enableVpn"}, {}},
        {"check failed for lack of network", S::Disconnected, true, true, S::Disconnected, false, {}, {}},
        {"auto-connect off", S::Disconnected, false, false, S::Disconnected, false, {}, {}},
        {"manager already connecting", S::Disconnected, true, false, S::Connecting, false, {}, {}},
        {"manager already disconnecting", S::Disconnected, true, false, S::Disconnecting, false, {}, {}},
        {"a waiting tile request connects despite the failed check", S::Disconnected, false, true, S::Disconnected,
         true, {"enableVpn"}, {S::Connecting}},
        {"already connected: the timer resumes", S::Connected, true, false, S::Connected, false, {"resumeTimer"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The doubles are reset per case, but the preferences persist, so each case stores its own
        // auto-connect value.
        vpn->calls.clear();
        fired.clear();
        vpn->status = c.managerStatus;
        vpn->pendingTileConnect = c.tileRequest;
        useCase->checkFails = c.checkFails;
        test::await(prefs->setAutoConnect(c.autoConnect));
        auto bloc = started(c.status);
        // Waits for at least the expected counts. processEvents then lets any extra call or
        // broadcast arrive, so the equality checks catch it.
        test::spinUntil([&] { return vpn->calls.size() >= c.calls.size() && fired.size() >= c.fired.size(); });
        test::processEvents();
        EXPECT_EQ(vpn->calls, c.calls);
        EXPECT_EQ(fired, c.fired);
        EXPECT_FALSE(vpn->pendingTileConnect) << "the request is consumed";
        // The timer shows zero right after the start in every case, the connected one included.
        EXPECT_EQ(bloc->state().timerValue, QStringLiteral("00:00:00"));
    }
    EXPECT_TRUE(observer->errors.isEmpty()) << observer->errors.join('\n').toStdString();
}

TEST_F(HomeBlocTest, ConnectShowsConnectingAtOnceAndTheStatusDrivesTimerAndLoading) {
    servers->selected = shadowsocks(QStringLiteral("Finland"));
    auto bloc = started();
    EXPECT_FALSE(bloc->state().isLoading);

    bloc->add(ConnectVpnTappedEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return vpn->calls.contains("enableVpn") && !fired.empty(); }));
    EXPECT_EQ(fired, std::vector<ConnectionStatus>{ConnectionStatus::Connecting});
    // The Connecting broadcast comes back to the bloc over the bus, and that is what sets the
    // loading flag.
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().isLoading; })) << "the controller hears its own event";

    bus->fire(OnTimerTick(QStringLiteral("00:00:07")));
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().timerValue == QStringLiteral("00:00:07"); }));

    // Connected: the user info is refreshed and the loading ends; the cached delay shows.
    bus->fire(OnServersPingUpdated({{QStringLiteral("Finland"), PingResult{"85", "http"}}}));
    // The ping update fired just before Connected is what the shown delay must come from.
    bus->fire(VpnStateChanged(ConnectionStatus::Connected));
    ASSERT_TRUE(test::spinUntil([&] { return !bloc->state().isLoading; }));
    EXPECT_EQ(bloc->state().selectedServerPing, QStringLiteral("85"));
    EXPECT_EQ(bloc->state().timerValue, QStringLiteral("00:00:07")) << "connected keeps the running time";

    // Disconnecting sets loading again and resets the timer.
    bus->fire(VpnStateChanged(ConnectionStatus::Disconnecting));
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().isLoading; }));
    EXPECT_EQ(bloc->state().timerValue, QStringLiteral("00:00:00"));
    // This tick arrives before Disconnected and must not stay on screen.
    bus->fire(OnTimerTick(QStringLiteral("00:00:09")));
    bus->fire(VpnStateChanged(ConnectionStatus::Disconnected));
    ASSERT_TRUE(test::spinUntil([&] { return !bloc->state().isLoading; }));
    EXPECT_EQ(bloc->state().timerValue, QStringLiteral("00:00:00"));
    EXPECT_TRUE(observer->errors.isEmpty()) << observer->errors.join('\n').toStdString();
}

TEST_F(HomeBlocTest, AServerSwitchWhileConnectedHoldsTheLoadingStateForHalfASecond) {
    servers->selected = shadowsocks(QStringLiteral("Finland"));
    auto bloc = started(ConnectionStatus::Connected);
    ASSERT_TRUE(test::spinUntil([&] { return !bloc->state().isLoading; }));

    // A server selection while connected refreshes the user info and holds loading.
    bus->fire(UpdateUserInfoOnServerSelection(ConnectionStatus::Connected));
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().isLoading; }));
    // At 499 ms the hold is still on, and one more millisecond ends it, so the hold lasts exactly
    // 500 ms.
    scheduler->advance(499ms);
    test::processEvents();
    EXPECT_TRUE(bloc->state().isLoading);
    scheduler->advance(1ms);
    ASSERT_TRUE(test::spinUntil([&] { return !bloc->state().isLoading; }));

    // Mid-transition the loading stays until the next status.
    bus->fire(UpdateUserInfoOnServerSelection(ConnectionStatus::Connecting));
    // While connecting, no timer ends the loading; 5 s pass with it still on.
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().isLoading; }));
    scheduler->advance(5s);
    test::processEvents();
    EXPECT_TRUE(bloc->state().isLoading);
}

TEST_F(HomeBlocTest, TheSelectedServersDelayTestReportsProgressSharesResultsAndIgnoresASecondTap) {
    // A group is selected. The double reports progress for B at 300, then A at 120, and resolves
    // to 120 after 3 s.
    servers->selected = group();
    servers->all = {shadowsocks("A"), shadowsocks("B"), shadowsocks("C")};
    vpn->pingProgress = {{{"B", PingResult{"300", "http"}}}, {{"A", PingResult{"120", "http"}}}};
    vpn->pingDelay = 3s;
    vpn->pingResolution.memberPings = {{"A", PingResult{"120", "http"}}, {"B", PingResult{"300", "http"}}};
    vpn->pingResolution.result = PingResult{"120", "http"};
    auto bloc = started();
    EXPECT_EQ(bloc->state().selectedServerPing, QStringLiteral("---"));

    std::vector<HomeState> states;
    auto sub = bloc->stateChanges().listen([&](const HomeState &s) { states.push_back(s); });
    // This tap comes while the double's test is still waiting on its delay.
    bloc->add(PingSelectedServerTappedEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().selectedServerPing == QStringLiteral("120"); }));
    bloc->add(PingSelectedServerTappedEvent{});
    test::processEvents();
    EXPECT_EQ(vpn->pingCalls, 1) << "a test while one runs is ignored";
    // The first state change starts the spinner. The first progress report replaces the delay and
    // stops the spinner at once.
    ASSERT_GE(states.size(), 3u);
    EXPECT_TRUE(states[0].isSelectedServerPingLoading);
    EXPECT_EQ(states[1].selectedServerPing, QStringLiteral("300")) << "each progress report shows at once";
    EXPECT_FALSE(states[1].isSelectedServerPingLoading);

    scheduler->advance(3s);
    // Four maps are shared: the two progress reports, the member pings of the resolution, and the
    // group's result under the key Auto.
    ASSERT_TRUE(test::spinUntil([&] { return shared.size() == 4; }));
    test::processEvents();
    EXPECT_EQ(shared[0], (QMap<QString, PingResult>{{"B", {"300", "http"}}}));
    EXPECT_EQ(shared[2], vpn->pingResolution.memberPings);
    EXPECT_EQ(shared[3], (QMap<QString, PingResult>{{"Auto", {"120", "http"}}}));
    EXPECT_EQ(bloc->pingResults().value("Auto"), (PingResult{"120", "http"}));
    EXPECT_FALSE(bloc->state().isSelectedServerPingLoading);
    // Of the two taps, only one is counted; the ignored tap adds no event.
    EXPECT_EQ(analytics->events, QStringList{"pingReloadTapped"});

    // Once it ended, a new test may run; a failed one keeps the delay and stops the spinner.
    vpn->pingProgress.clear();
    // A failed test is logged and keeps the last delay of 120.
    vpn->pingFails = true;
    bloc->add(PingSelectedServerTappedEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return vpn->pingCalls == 2; }));
    scheduler->advance(3s);
    ASSERT_TRUE(test::spinUntil([&] { return logged(QStringLiteral("Selected server ping failed")); }));
    test::processEvents();
    EXPECT_FALSE(bloc->state().isSelectedServerPingLoading);
    EXPECT_EQ(bloc->state().selectedServerPing, QStringLiteral("120"));

    // A result without a delay shows "---" and is not stored under the server's tag.
    vpn->pingFails = false;
    // An empty resolution whose result is the --- placeholder.
    vpn->pingResolution = ServerPingResolution{};
    vpn->pingResolution.result = PingResult{"---", "http"};
    bloc->add(PingSelectedServerTappedEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return vpn->pingCalls == 3; }));
    scheduler->advance(3s);
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().selectedServerPing == QStringLiteral("---"); }));
    // The placeholder result leaves the stored Auto entry at 120.
    EXPECT_EQ(bloc->pingResults().value("Auto").delay, QStringLiteral("120"));
    EXPECT_TRUE(observer->errors.isEmpty()) << observer->errors.join('\n').toStdString();
}

TEST_F(HomeBlocTest, NoDelayTestWithoutAServerWithAConfiguration) {
    // A configuration holding only an address counts as no configuration to test.
    UserVpnConfiguration bare;
    bare.ip = QStringLiteral("bare");
    // One pass with no selected server, one with the bare configuration.
    for (const std::optional<VpnConfiguration> &selected : {std::optional<VpnConfiguration>(),
                                                             std::optional<VpnConfiguration>(VpnConfiguration(bare))}) {
        servers->selected = selected;
        auto bloc = started();
        bloc->add(PingSelectedServerTappedEvent{});
        test::processEvents();
        EXPECT_EQ(vpn->pingCalls, 0);
        EXPECT_FALSE(bloc->state().isSelectedServerPingLoading);
        EXPECT_EQ(bloc->state().selectedServerPing, QStringLiteral("---"));
    }
    // Neither case counts a tap.
    EXPECT_TRUE(analytics->events.isEmpty());
}

TEST_F(HomeBlocTest, SharedDelaysUpdateTheShownDelayOnlyForTheSelectedServer) {
    servers->selected = shadowsocks(QStringLiteral("Finland"));
    auto bloc = started();
    // A delay for another server is stored but not shown.
    bus->fire(OnServersPingUpdated({{QStringLiteral("Spain"), PingResult{"40", "http"}}}));
    test::processEvents();
    EXPECT_EQ(bloc->state().selectedServerPing, QStringLiteral("---"));
    EXPECT_EQ(bloc->pingResults().size(), 1) << "every result is kept for later";

    // A delay for the selected server is shown whatever its protocol.
    bus->fire(OnServersPingUpdated({{QStringLiteral("Finland"), PingResult{"1500", "tcp"}}}));
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().selectedServerPing == QStringLiteral("1500"); }));

    // Selecting a known server shows its kept delay; a group without its own entry shows
    // its fastest member.
    bus->fire(OnCurrentServerUpdated(std::make_shared<const VpnConfiguration>(shadowsocks("Spain"))));
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().selectedServerPing == QStringLiteral("40"); }));
    // With A at 0, B at 250 and C at 90, the group shows 90, so the 0 entry is passed over.
    bus->fire(OnServersPingUpdated({{"A", PingResult{"0", "http"}}, {"B", PingResult{"250", "http"}},
                                    {"C", PingResult{"90", "http"}}}));
    bus->fire(OnCurrentServerUpdated(std::make_shared<const VpnConfiguration>(group())));
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().selectedServerPing == QStringLiteral("90"); }));
    EXPECT_EQ(bloc->state().selectedServer, group());
    // A null current server clears both the selection and the shown delay.
    bus->fire(OnCurrentServerUpdated(nullptr));
    ASSERT_TRUE(test::spinUntil([&] { return !bloc->state().selectedServer.has_value(); }));
    EXPECT_EQ(bloc->state().selectedServerPing, QStringLiteral("---"));
}

TEST_F(HomeBlocTest, CachedDelayRules) {
    // The group's own entry here is ---, and it is used in preference to its members' values.
    const QMap<QString, PingResult> pings{{"A", {"0", "http"}}, {"B", {"250", "http"}}, {"Auto", {"---", "http"}}};
    UserVpnConfiguration bare;
    // No server, or one without a configuration, has no cached delay.
    EXPECT_EQ(HomeBloc::cachedPingOf(std::nullopt, pings), QStringLiteral("---"));
    EXPECT_EQ(HomeBloc::cachedPingOf(VpnConfiguration(bare), pings), QStringLiteral("---"));
    EXPECT_EQ(HomeBloc::cachedPingOf(shadowsocks("B"), pings), QStringLiteral("250"));
    EXPECT_EQ(HomeBloc::cachedPingOf(shadowsocks("Z"), pings), QStringLiteral("---"));
    EXPECT_EQ(HomeBloc::cachedPingOf(group(), pings), QStringLiteral("---")) << "the group's own entry wins";
    // Without its own entry the group takes its fastest usable member. The 0 is passed over, which
    // leaves 250.
    EXPECT_EQ(HomeBloc::cachedPingOf(group(), {{"A", {"0", "http"}}, {"B", {"250", "http"}}}), QStringLiteral("250"));
    EXPECT_EQ(HomeBloc::cachedPingOf(group(), {{"A", {"0", "http"}}}), QStringLiteral("---")) << "no usable member";
}

TEST_F(HomeBlocTest, AStartFailureBecomesASideEffectWithItsCode) {
    auto bloc = started();
    // A failure without a code reports ErrorCode::unspecified.
    bus->fire(VpnStartFailed(ErrorCode::serviceBlocked));
    bus->fire(VpnStartFailed());
    ASSERT_TRUE(test::spinUntil([&] { return effects.size() == 2; }));
    EXPECT_EQ(std::get<ShowVpnStartFailedMessage>(effects[0]).code, ErrorCode::serviceBlocked);
    EXPECT_EQ(std::get<ShowVpnStartFailedMessage>(effects[1]).code, ErrorCode::unspecified);
}

TEST_F(HomeBlocTest, SubscriptionActionsClearTheStatusCache) {
    const QString url = QStringLiteral("https://sub.nimbra.example/s/abc");
    // The saved URL is what manage plans opens.
    test::await(prefs->setSubscriptionUrl(url));
    auto bloc = started();
    bloc->add(SidebarManagePlansTappedEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return effects.size() == 1; }));
    EXPECT_EQ(std::get<OpenSubscriptionUrl>(effects[0]).url, url);
    EXPECT_EQ(useCase->cacheClears, 1);

    // Deleting clears the cache again, removes the URL and reports the deletion.
    bloc->add(DeleteSubscriptionConfirmedEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return effects.size() == 2; }));
    EXPECT_TRUE(std::holds_alternative<SubscriptionDeleted>(effects[1]));
    EXPECT_EQ(useCase->cacheClears, 2);
    EXPECT_EQ(test::await(prefs->subscriptionUrl()), std::nullopt);

    // Nothing to open without a saved URL.
    bloc->add(SidebarManagePlansTappedEvent{});
    // The 20 limits the spin, which must run out with no new effect.
    EXPECT_FALSE(test::spinUntil([&] { return effects.size() > 2; }, 20));
    EXPECT_EQ(useCase->cacheClears, 2);
}

TEST_F(HomeBlocTest, TheOnboardingShowsOnceAndItsTwoStepsEndIt) {
    // First-run preferences in a new folder replace the fixture's, and started() builds the bloc
    // over them.
    prefs = freshPreferences(QStringLiteral("first-run"));
    ASSERT_FALSE(test::await(prefs->isHomeOnboardingCompleted()));
    auto bloc = started();
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().showOnboarding; }));
    EXPECT_EQ(bloc->state().onboardingStep, 0);
    bloc->add(OnboardingNextStepEvent{});
    // Next moves from step 0 to 1. Next on the last step hides the tour and sets the step to -1.
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().onboardingStep == 1; }));
    EXPECT_TRUE(bloc->state().showOnboarding);
    bloc->add(OnboardingNextStepEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return !bloc->state().showOnboarding; }));
    EXPECT_EQ(bloc->state().onboardingStep, -1);
    // The completion is saved asynchronously, so this polls the stored flag.
    ASSERT_TRUE(test::spinUntil([&] { return test::await(prefs->isHomeOnboardingCompleted()); }, 100));

    // A second bloc over the same preferences no longer shows the tour.
    auto again = started();
    test::processEvents();
    EXPECT_FALSE(again->state().showOnboarding);

    // Skip ends the tour from its first step.
    prefs = freshPreferences(QStringLiteral("second-run"));
    auto third = started();
    ASSERT_TRUE(test::spinUntil([&] { return third->state().showOnboarding; }));
    third->add(OnboardingSkipEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return !third->state().showOnboarding; }));
    EXPECT_EQ(third->state().onboardingStep, -1);
    EXPECT_TRUE(test::await(prefs->isHomeOnboardingCompleted()));
}

TEST_F(HomeBlocTest, MenuTapsBecomeNavigationAndSettingsIsCounted) {
    auto bloc = started();
    // Seven taps, each mapped to one navigation effect in the same order.
    bloc->add(ServersTappedEvent{});
    bloc->add(FavoriteServersTappedEvent{});
    bloc->add(SidebarSettingsTappedEvent{});
    bloc->add(SidebarSplitTunnelingTappedEvent{});
    bloc->add(SidebarFeedbackTappedEvent{});
    bloc->add(DnsTappedEvent{});
    bloc->add(BlackListTappedEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return effects.size() == 7; }));
    const std::vector<HomeSideEffect> expected{NavigateToServers{},       NavigateToFavoriteServers{},
                                               NavigateToSettings{},      NavigateToSplitTunneling{},
                                               NavigateToFeedback{},      NavigateToDns{},
                                               NavigateToBlackList{}};
    EXPECT_EQ(effects, expected);
    // Of the seven taps, only one is counted, under this event name.
    EXPECT_EQ(analytics->events, QStringList{"homeSideMenuTapped"});
}

// A Windows process without administrator rights asks before a connect that would open
// the TUN device, instead of letting it fail; anything else connects at once.
TEST_F(HomeBlocTest, AConnectThatNeedsTunRightsThisProcessLacksAsksFirst) {
    // A case gives whether rights are missing, the stored mode, the kind of selected server, and
    // the question expected, if any.
    struct Case {
        const char *name;
        bool rightsMissing;
        std::optional<TunnelMode> mode;  // none: nothing stored yet, the TUN mode
        bool completeConfiguration;      // else share links
        std::optional<AskForTunRights> asked;
    };
    using M = TunnelMode;
    // The flag in AskForTunRights is true only with a complete configuration in TUN or both modes.
    const Case cases[] = {
        // First, while nothing is stored: the first connect after an install.
        {"the default mode with share links", true, std::nullopt, false, AskForTunRights{false}},
        {"TUN with a complete configuration offers the proxy", true, M::tun, true, AskForTunRights{true}},
        {"both modes need TUN too", true, M::both, true, AskForTunRights{true}},
        {"proxy only, complete configuration", true, M::systemProxy, true, std::nullopt},
        {"share links need TUN in any mode", true, M::systemProxy, false, AskForTunRights{false}},
        {"an elevated process", false, M::tun, false, std::nullopt},
    };
    // A rights double replaces the default of none, so the bloc consults it.
    rights = std::make_shared<test::FakeTunRights>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rights->missing = c.rightsMissing;
        // Modes persist across cases, so a case without one keeps the earlier value; only the
        // first case sees nothing stored.
        if (c.mode) test::await(prefs->setCurrentTunnelMode(*c.mode));
        // The group stands for a complete configuration, and a single shadowsocks server for share
        // links.
        servers->selected = c.completeConfiguration ? group() : shadowsocks(QStringLiteral("Finland"));
        vpn->calls.clear();
        fired.clear();
        effects.clear();
        auto bloc = started();
        bloc->add(ConnectVpnTappedEvent{});
        if (c.asked) {
            ASSERT_TRUE(test::spinUntil([&] { return countOf<AskForTunRights>(effects) == 1; }));
            EXPECT_EQ(std::get<AskForTunRights>(effects.back()), *c.asked);
            test::processEvents();
            // While the question is pending, no vpn call and no Connecting broadcast happen.
            EXPECT_TRUE(vpn->calls.isEmpty()) << vpn->calls.join(',').toStdString();
            EXPECT_TRUE(fired.empty()) << "nothing shows connecting before the answer";
        } else {
            ASSERT_TRUE(test::spinUntil([&] { return vpn->calls.contains("enableVpn") && !fired.empty(); }));
            EXPECT_EQ(fired, std::vector<ConnectionStatus>{ConnectionStatus::Connecting});
            EXPECT_EQ(countOf<AskForTunRights>(effects), 0);
        }
    }
    // Asking alone never relaunches.
    EXPECT_TRUE(rights->relaunches.isEmpty());
    EXPECT_TRUE(observer->errors.isEmpty()) << observer->errors.join('\n').toStdString();
}

TEST_F(HomeBlocTest, OnlyTheAnswerToTheTunRightsQuestionConnectsOrRestarts) {
    rights = std::make_shared<test::FakeTunRights>();
    servers->selected = group();
    std::vector<TunnelMode> changedModes;
    // Mode changes broadcast on the bus are recorded to check the proxy answer.
    subs.push_back(bus->on<TunnelModeChanged>([&](const TunnelModeChanged &e) { changedModes.push_back(e.mode); }));
    auto bloc = started();
    // Clears the effects, taps connect, waits for the question and answers it; false means no
    // question came.
    const auto answer = [&](TunRightsChoice choice) {
        effects.clear();
        bloc->add(ConnectVpnTappedEvent{});
        if (!test::spinUntil([&] { return countOf<AskForTunRights>(effects) == 1; })) return false;
        bloc->add(TunRightsAnsweredEvent{choice});
        return true;
    };

    // No: nothing connects, nothing restarts, and the question may come again.
    ASSERT_TRUE(answer(TunRightsChoice::cancel));
    test::processEvents();
    EXPECT_EQ(effects.size(), 1u);
    EXPECT_TRUE(rights->relaunches.isEmpty());

    // Yes, and the user refuses at the system's prompt, or the system cannot start it.
    rights->relaunch = {ElevatedRelaunch::declined, QString()};
    // A refusal at the system prompt reports not granted with declined set.
    ASSERT_TRUE(answer(TunRightsChoice::restartAsAdministrator));
    ASSERT_TRUE(test::spinUntil([&] { return countOf<ShowTunRightsNotGranted>(effects) == 1; }));
    EXPECT_TRUE(std::get<ShowTunRightsNotGranted>(effects.back()).declined);
    // A failed start reports not granted with declined clear, and logs the failure.
    rights->relaunch = {ElevatedRelaunch::failed, QStringLiteral("error 2")};
    ASSERT_TRUE(answer(TunRightsChoice::restartAsAdministrator));
    ASSERT_TRUE(test::spinUntil([&] { return countOf<ShowTunRightsNotGranted>(effects) == 1; }));
    EXPECT_FALSE(std::get<ShowTunRightsNotGranted>(effects.back()).declined);
    EXPECT_TRUE(logged(QStringLiteral("Restart as administrator failed")));
    // Neither failure quits this process.
    EXPECT_EQ(countOf<QuitForElevatedRestart>(effects), 0);

    // Yes, and the elevated instance started: it connects (asked with "--connect"), this one quits.
    rights->relaunch = {ElevatedRelaunch::started, QString()};
    ASSERT_TRUE(answer(TunRightsChoice::restartAsAdministrator));
    ASSERT_TRUE(test::spinUntil([&] { return countOf<QuitForElevatedRestart>(effects) == 1; }));
    // One relaunch per yes answer, each made with the connect request flagged true.
    EXPECT_EQ(rights->relaunches, (QList<bool>{true, true, true}));
    test::processEvents();
    // The elevated instance does the connecting, so this one calls nothing on its manager.
    EXPECT_TRUE(vpn->calls.isEmpty()) << vpn->calls.join(',').toStdString();
    EXPECT_TRUE(fired.empty());

    // The system proxy instead: stored (and told), then the connect, and no more questions.
    ASSERT_TRUE(answer(TunRightsChoice::useSystemProxy));
    ASSERT_TRUE(test::spinUntil([&] { return vpn->calls.contains("enableVpn") && !fired.empty() && !changedModes.empty(); }));
    // The answer stores systemProxy and broadcasts one TunnelModeChanged alongside the connect.
    EXPECT_EQ(test::await(prefs->currentTunnelMode()), TunnelMode::systemProxy);
    EXPECT_EQ(changedModes, std::vector<TunnelMode>{TunnelMode::systemProxy});
    EXPECT_EQ(fired, std::vector<ConnectionStatus>{ConnectionStatus::Connecting});
    effects.clear();
    // With systemProxy stored and a complete configuration, a second tap connects without asking.
    bloc->add(ConnectVpnTappedEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return vpn->calls.count("enableVpn") == 2; }));
    EXPECT_EQ(countOf<AskForTunRights>(effects), 0);
    EXPECT_EQ(rights->relaunches.size(), 3);
    EXPECT_TRUE(observer->errors.isEmpty()) << observer->errors.join('\n').toStdString();
}

// Auto-connect and a waiting connect request ("--connect", a tile) ask as a tap does.
TEST_F(HomeBlocTest, AConnectAtTheStartAsksTooWhenTunRightsAreMissing) {
    rights = std::make_shared<test::FakeTunRights>();
    servers->selected = shadowsocks(QStringLiteral("Finland"));
    // One pass with auto-connect on, one with a waiting request and auto-connect off.
    for (const bool request : {false, true}) {
        SCOPED_TRACE(request ? "a waiting request" : "auto-connect");
        test::await(prefs->setAutoConnect(!request));
        vpn->pendingTileConnect = request;
        vpn->calls.clear();
        fired.clear();
        effects.clear();
        auto bloc = started();
        ASSERT_TRUE(test::spinUntil([&] { return countOf<AskForTunRights>(effects) == 1; }));
        test::processEvents();
        // The start holds back its connect until the question is answered, as a tap does.
        EXPECT_TRUE(vpn->calls.isEmpty()) << vpn->calls.join(',').toStdString();
        EXPECT_TRUE(fired.empty());
    }
}

TEST_F(HomeBlocTest, AControllerClosedDuringADelayTestSharesNothing) {
    servers->selected = shadowsocks(QStringLiteral("Finland"));
    vpn->pingDelay = 3s;
    auto bloc = started();
    // The bloc is destroyed while the double's delay test is still waiting out its 3 s.
    bloc->add(PingSelectedServerTappedEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return vpn->pingCalls == 1; }));
    bloc.reset();
    scheduler->advance(3s);
    test::processEvents();
    // Nothing is shared after destruction, and no error reaches the observer.
    EXPECT_TRUE(shared.isEmpty());
    EXPECT_TRUE(observer->errors.isEmpty());
}

}  // namespace
