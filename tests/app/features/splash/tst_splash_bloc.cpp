// The splash controller: where a start leads (home, code entry, the error dialog), what
// it tells the application on the way, and that its three loading steps run together.
#include "core/async/scheduler.h"
#include "core/constants/build_settings.h"
#include "domain/error.h"
#include "domain/server_events.h"
#include "features/splash/splash_events.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "features/auth/auth_services.h"
#include "features/launch/launch_use_case.h"
#include "features/remote_config/remote_config_use_case.h"
#include "features/servers/servers_repository.h"
#include "features/splash/splash_bloc.h"
#include "features/subscription/subscription_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "local_http_server.h"
#include "preferences_fixture.h"
#include "test_support.h"
#include "timed_start_steps.h"

using namespace nimbra;
using namespace std::chrono_literals;
using nimbra::test::TimedSteps;

namespace {

// The subscription body served by the local server: two links whose titles the tests expect as
// Frankfurt and Amsterdam, in that order.
const QByteArray kBody = "vless://u1@de.example.com:443?security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt\n"
                         "trojan://pw@nl.example.com:443#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam\n";

// Records only event names, in send order. The parameters are dropped.
class RecordingAnalytics final : public AbstractAnalyticsManager {
public:
    QList<AnalyticsEventNames> events;
    QCoro::Task<> sendEvent(AnalyticsEventNames name, AnalyticsParams) override {
        events << name;
        co_return;
    }
};

// Collects the description of each error that a bloc reports while this observer is installed
// globally.
class RecordingObserver final : public BlocObserver {
public:
    QStringList errors;
    void onError(const BlocBase &, std::exception_ptr error) override { errors << describeException(error); }
};

class SplashBlocTest : public test::TempDirTest {
protected:
    test::ScopedEnv supportChat{"NIMBRA_SUPPORT_CHAT_URL"};
    // Resets the static preload and subscription state, installs the observer, sets the support
    // chat URL, and routes the subscription path with a usage header. Bus events are recorded into
    // fired in arrival order.
    void SetUp() override {
        ServersRepository::resetPreloadedForTests();
        SubscriptionUseCase::resetForTests();
        BlocObserver::setGlobal(observer);
        supportChat.set("https://t.me/nimbra_support_test");
        server.route("/sub/token123",
                     {200, {{"subscription-userinfo", "upload=1; download=2; total=1000; expire=0"}}, kBody, false});
        subs.push_back(bus->on<OnAppConfigLoad>([this](const OnAppConfigLoad &e) {
            fired << QStringLiteral("config subscribed=%1").arg(int(e.subscriptionActive));
            // Copies the configuration when the event carries one, so tests can compare it
            // afterwards.
            config = e.config ? std::optional<MainAppConfig>(*e.config) : std::nullopt;
        }));
        subs.push_back(bus->on<OnCurrentServerUpdated>([this](const OnCurrentServerUpdated &e) {
            fired << QStringLiteral("server ") + (e.server ? e.server->user.title : QStringLiteral("none"));
        }));
    }
    // Removes the global observer and resets the statics so later tests start clean.
    void TearDown() override {
        BlocObserver::setGlobal(nullptr);
        ServersRepository::resetPreloadedForTests();
        SubscriptionUseCase::resetForTests();
    }

    // Wires real services. One SubscriptionRepository instance is shared by the repository slot
    // and the subscription use case.
    SplashBloc::Dependencies realDependencies() {
        auto subscriptionRepository = std::make_shared<SubscriptionRepository>(prefs, logger);
        return SplashBloc::Dependencies{
            analytics,
            std::make_shared<AuthUseCase>(logger),
            bus,
            std::make_shared<LaunchUseCaseImpl>(prefs),
            std::make_shared<RemoteConfigUseCase>(),
            std::make_shared<ServersRepository>(prefs, logger),
            subscriptionRepository,
            std::make_shared<SubscriptionUseCase>(logger, subscriptionRepository, scheduler),
        };
    }
    // Subscribes to side effects before the bloc can emit any. effectSub is a member so the
    // subscription outlives this call.
    std::unique_ptr<SplashBloc> start(SplashBloc::Dependencies deps) {
        auto bloc = std::make_unique<SplashBloc>(std::move(deps));
        effectSub = bloc->sideEffects().listen([this](const SplashSideEffect &e) { effects << e; });
        return bloc;
    }
    // Waits for the controller's decision (HTTP answers arrive on the event loop).
    bool decided() {
        // Waits for the first side effect, then processes events once more so bus deliveries land
        // in fired.
        const bool done = test::spinUntil([this] { return !effects.isEmpty(); });
        test::processEvents();  // lets the bus deliver what was fired
        return done;
    }
    void saveUrl(const std::optional<QString> &url) {
        // nullopt writes nothing, while an empty QString is stored as an empty URL.
        if (url) test::await(prefs->setSubscriptionUrl(*url));
    }
    bool logged(const QString &text) const {
        for (const auto &record : logger->history())
            if (record.message == text) return true;
        return false;
    }

    test::LocalHttpServer server;
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::vector<Subscription> subs;
    Subscription effectSub;
    QList<SplashSideEffect> effects;
    QStringList fired;
    std::optional<MainAppConfig> config;
};

}  // namespace

TEST_F(SplashBlocTest, ALinkedAccountGoesHomeAndANewUserToCodeEntry) {
    struct Case {
        const char *name;
        std::optional<QString> url;
        bool home;
        QStringList fired;
    };
    const Case cases[] = {
        {"linked", server.url(QStringLiteral("/sub/token123")).toString(), true,
         {QStringLiteral("config subscribed=1"), QStringLiteral("server Frankfurt")}},
        {"never linked", std::nullopt, false, {QStringLiteral("config subscribed=0"), QStringLiteral("server none")}},
        // What a failed activation leaves behind counts as no URL.
        {"empty URL", QString(), false, {QStringLiteral("config subscribed=0"), QStringLiteral("server none")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no stored URL, and then stores its own URL if it has one.
        test::await(prefs->removeSubscriptionUrl());
        saveUrl(c.url);
        // Resets the static preload and subscription state, so a case cannot reuse what the
        // previous case loaded.
        ServersRepository::resetPreloadedForTests();
        SubscriptionUseCase::resetForTests();
        effects.clear();
        fired.clear();
        analytics->events.clear();
        // Read before start so the increment by exactly one can be checked.
        const qint64 launchesBefore = test::await(prefs->launchCount());

        auto bloc = start(realDependencies());
        ASSERT_TRUE(decided());
        ASSERT_EQ(effects.size(), 1);
        EXPECT_EQ(std::holds_alternative<NavigateToHome>(effects[0]), c.home);
        EXPECT_EQ(std::holds_alternative<NavigateToCodeEntry>(effects[0]), !c.home);
        EXPECT_EQ(fired, c.fired) << "the configuration first, then the selected server";
        // The announced configuration equals RemoteConfigUseCase's main config.
        EXPECT_EQ(config, RemoteConfigUseCase().getMainConfig());
        EXPECT_EQ(test::await(prefs->launchCount()), launchesBefore + 1) << "the launch is counted";
        EXPECT_EQ(analytics->events, QList<AnalyticsEventNames>{AnalyticsEventNames::navigationSplashScreenOpened});
        EXPECT_TRUE(observer->errors.isEmpty()) << observer->errors.join('\n').toStdString();
    }
    // Checked once after all cases; at least one start must have logged it.
    EXPECT_TRUE(logged(QStringLiteral("User initialization skipped (API removed)")));
}

TEST_F(SplashBlocTest, OfflineWithALinkedAccountGoesHomeOnTheCachedList) {
    // A previous run fetched and cached the list; now the service cannot be reached.
    saveUrl(server.url(QStringLiteral("/sub/token123")).toString());
    // Fetches while the URL still points to the local server, so a list is stored for the later
    // offline read.
    test::await(ServersRepository(prefs, logger).getServers(true));
    ServersRepository::resetPreloadedForTests();  // as after a restart
    // Nothing listens on port 1, so the refresh fails during the splash.
    saveUrl(QStringLiteral("http://127.0.0.1:1/sub/token123"));  // nothing listens on port 1

    auto bloc = start(realDependencies());
    ASSERT_TRUE(decided());
    ASSERT_EQ(effects.size(), 1);
    EXPECT_TRUE(std::holds_alternative<NavigateToHome>(effects[0]));
    // Exactly one error reaches the observer, yet the start still leads home.
    ASSERT_EQ(observer->errors.size(), 1) << "the failure goes to the error hook";
    EXPECT_TRUE(fired.isEmpty()) << "nothing half-loaded is announced";

    // What the home screen then reads: the list from the disk cache.
    const auto servers = test::await(ServersRepository(prefs, logger).getServers(false));
    QStringList titles;
    for (const auto &s : servers) titles << s.user.title;
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Frankfurt"), QStringLiteral("Amsterdam")}));
}

TEST_F(SplashBlocTest, ANewUserWhoCannotReachTheServiceSeesTheErrorDialogAndCanContactSupport) {
    // Both a missing URL and an empty URL count as a new user.
    for (const std::optional<QString> &url : {std::optional<QString>(), std::optional<QString>(QString())}) {
        SCOPED_TRACE(url ? "empty URL" : "no URL");
        test::await(prefs->removeSubscriptionUrl());
        saveUrl(url);
        effects.clear();
        observer->errors.clear();
        auto steps = std::make_shared<TimedSteps>(scheduler);
        // TimedSteps replaces the servers repository, and its prepare step fails. The test expects
        // the observer's text to contain "Network is unreachable".
        steps->prepareFails = true;
        auto deps = realDependencies();
        deps.serversRepository = steps;

        auto bloc = start(deps);
        ASSERT_TRUE(decided());
        ASSERT_EQ(effects.size(), 1);
        EXPECT_TRUE(std::holds_alternative<ShowErrorDialog>(effects[0]));
        ASSERT_EQ(observer->errors.size(), 1);
        EXPECT_TRUE(observer->errors[0].contains(QStringLiteral("Network is unreachable")))
            << observer->errors[0].toStdString();

        // A support tap after the error dialog emits OpenTelegramSupport with the URL from the
        // environment.
        bloc->add(ContactSupportTappedEvent{});
        test::processEvents();
        ASSERT_EQ(effects.size(), 2);
        EXPECT_EQ(std::get<OpenTelegramSupport>(effects[1]).url, QStringLiteral("https://t.me/nimbra_support_test"));
    }
    EXPECT_TRUE(fired.isEmpty());
}

TEST_F(SplashBlocTest, TheLoadingStepsRunTogetherAndAllAreAwaitedBeforeAFailureCounts) {
    auto steps = std::make_shared<TimedSteps>(scheduler);
    // The launch fails after 1 s, while preparing the server list takes 5 s, so the failure
    // arrives while the other step is still running.
    steps->launchMs = 1000;
    steps->launchFails = true;
    steps->prepareMs = 5000;
    auto deps = realDependencies();
    deps.serversRepository = steps;
    deps.launchUseCase = steps;

    auto bloc = start(deps);
    test::processEvents();
    // Both steps start before any time passes, which shows they run together.
    EXPECT_EQ(steps->log, (QStringList{QStringLiteral("launch started"), QStringLiteral("prepare started")}));
    scheduler->advance(2s);
    test::processEvents();
    // At 2 s the launch has already failed, yet no effect appears while preparing is still
    // pending.
    EXPECT_TRUE(effects.isEmpty()) << "the launch failed, but the server list is still loading";
    // At 5 s in total, preparing ends and only then is the failure turned into the error dialog.
    scheduler->advance(3s);
    ASSERT_TRUE(decided());
    EXPECT_TRUE(std::holds_alternative<ShowErrorDialog>(effects[0]));
    EXPECT_EQ(observer->errors.size(), 1);
}

TEST_F(SplashBlocTest, LeavingTheSplashMidWayStopsQuietly) {
    auto steps = std::make_shared<TimedSteps>(scheduler);
    steps->prepareMs = 5000;
    auto deps = realDependencies();
    deps.serversRepository = steps;
    deps.launchUseCase = steps;
    auto bloc = start(deps);
    test::processEvents();
    // The bloc is destroyed while the 5 s step is still pending.
    bloc.reset();
    steps.reset();  // the running step keeps its own service alive
    // Moving past the step's end lets it finish. No effect, event or error may appear after the
    // bloc is gone.
    scheduler->advance(10s);
    test::processEvents();
    EXPECT_TRUE(effects.isEmpty());
    EXPECT_TRUE(fired.isEmpty());
    EXPECT_TRUE(observer->errors.isEmpty());
}
