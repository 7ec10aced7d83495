/*
 * Exercises the application start: appMain fills a ServiceRegistry, writes a timestamped startup
 * trace, attaches analytics depending on the environment and records a pending connect taken from
 * the command line. Each start test points AppPaths at a fresh temporary data folder and at the
 * assets under NIMBRA_SOURCE_DIR, awaits appMain with an in-memory keystore, and clears the global
 * BlocObserver afterwards so the next start begins without one. StartArguments parsing and the
 * private, link-refusing trace file are tested on their own.
 */
#include "app_main.h"
#include "core/bloc/bloc_observer.h"
#include "core/constants/app_paths.h"
#include "core/event_bus/event_bus.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/managers/analytics_manager.h"
#include "core/platform/start_arguments.h"
#include "core/platform/tun_rights.h"
#include "core/preferences/preferences.h"
#include "core/utils/startup_trace.h"
#include "features/network_monitor/network_monitor.h"
#include "features/notifications/notification_service.h"
#include "features/notifications/system_notifications.h"
#include "features/per_app_proxy/per_app_proxy_service.h"
#include "features/srs_files/srs_update_service.h"
#include "features/vpn_connection/vpn_manager.h"
#include "features/routing_profiles/routing_profiles_repository.h"
#include "features/servers/ping_cache.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "local_http_server.h"
#include "test_support.h"

#include <QFile>

#include <sys/stat.h>

using namespace nimbra;

namespace {

// Collects what the start prints to the debug console while it lives.
class ConsoleCapture {
public:
    // The handler is a captureless lambda, as QtMessageHandler is a plain function pointer, so
    // captured lines go to a function-local static that is cleared here rather than to a member.
    ConsoleCapture() {
        lines_().clear();
        previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            lines_() << text;
        });
    }
    // Puts back whatever handler was installed before this capture.
    ~ConsoleCapture() { qInstallMessageHandler(previous_); }
    const QStringList &lines() const { return lines_(); }

private:
    // Shared by every ConsoleCapture, so two alive at once would mix their lines.
    static QStringList &lines_() {
        static QStringList lines;
        return lines;
    }
    QtMessageHandler previous_ = nullptr;
};

}  // namespace

TEST(AppMain, BringsUpTheShellAndTracesEveryStep) {
    QTemporaryDir dataDir;
    AppPaths::setDataDir(dataDir.path());
    AppPaths::setAssetsDir(qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/app/assets"));
    // Removing the old trace leaves only this start's lines to compare.
    QFile::remove(startupTracePath());

    ServiceRegistry registry;
    test::await(appMain(registry, DependencyOptions{.inMemoryKeystore = true}));

    QFile trace(startupTracePath());
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    // Each trace line is an ISO timestamp with milliseconds, two spaces, then the message, e.g.
    // "<time>  main: enter".
    const QStringList lines = QString::fromUtf8(trace.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList messages;
    for (const QString &line : lines) {
        const auto parts = line.split(QStringLiteral("  "));
        ASSERT_EQ(parts.size(), 2) << line.toStdString();
        EXPECT_TRUE(QDateTime::fromString(parts[0], Qt::ISODateWithMs).isValid()) << line.toStdString();
        messages << parts[1];
    }
    // The exact steps and their order; a missing, extra or reordered step fails here.
    EXPECT_EQ(messages, (QStringList{"main: enter", "main: binding ready", "main: DI ready", "main: firebase ready",
                                     "main: localization ready", "main: notifications ready",
                                     "main: profiles seeded"}));

    // The registered services work together: preferences persist under the data dir,
    // the observer is global, the same logger is shared.
    auto prefs = registry.get<Preferences>();
    // Writing then reading back through the registered Preferences shows they work under the
    // temporary data folder.
    test::await(prefs->setSubscriptionUrl(QStringLiteral("https://sub.example.com/s/secret-token")));
    EXPECT_EQ(test::await(prefs->subscriptionUrl()), QStringLiteral("https://sub.example.com/s/secret-token"));
    // Equal pointers from two get calls mean one shared instance; the NE checks below mean a new
    // instance per request.
    EXPECT_EQ(registry.get<Logger>(), registry.get<Logger>());
    EXPECT_EQ(BlocObserver::global(), registry.get<BlocObserver>());
    EXPECT_EQ(registry.get<EventBus>(), registry.get<EventBus>());
    EXPECT_FALSE(registry.get<AppLocalization>()->tr(QStringLiteral("appTitle")).isEmpty());
    EXPECT_NE(registry.get<AppLocalization>()->tr(QStringLiteral("appTitle")), QStringLiteral("appTitle"));
    EXPECT_NE(registry.get<AbstractServersRepository>(), registry.get<AbstractServersRepository>())
        << "a new repository per requester";
    EXPECT_EQ(registry.get<PingCache>(), registry.get<PingCache>()) << "one delay cache for every list";
    EXPECT_TRUE(registry.get<AbstractSubscriptionUseCase>());
    // The start seeded the four preset profiles.
    EXPECT_EQ(test::await(prefs->routingProfiles()).size(), 4u);
    EXPECT_EQ(test::await(prefs->activeRoutingProfileId()), QStringLiteral("preset_standard"));
    EXPECT_EQ(registry.get<AbstractRoutingProfilesRepository>(), registry.get<AbstractRoutingProfilesRepository>());
    EXPECT_TRUE(registry.get<AbstractPerAppProxyService>());
    // The tunnel's services resolve together; the core is only loaded when used.
    EXPECT_EQ(registry.get<AbstractVpnManager>(), registry.get<AbstractVpnManager>());
    EXPECT_EQ(registry.get<AbstractVpnManager>()->currentStatus(), ConnectionStatus::Disconnected);
    EXPECT_TRUE(registry.get<AbstractSrsUpdateService>());
    EXPECT_TRUE(registry.get<AbstractNetworkMonitor>());
    EXPECT_NE(registry.get<AbstractNotificationService>(), registry.get<AbstractNotificationService>())
        << "a new service per requester";
    EXPECT_EQ(registry.get<AbstractSystemNotifications>(), registry.get<AbstractSystemNotifications>())
        << "one notification facility for the process";
    // appMain installs the observer globally; clearing it keeps it from leaking into later tests.
    BlocObserver::setGlobal(nullptr);
}

// The trace names the steps of every start: it is the user's alone, in the data folder
// (made 0700 whatever the umask), and a link planted where it goes is never followed.
TEST(StartupTrace, IsWrittenInThePrivateDataFolderAndNeverThroughALink) {
    QTemporaryDir root;
    // A 022 umask would normally let group and others read new files, so the 0600 and 0700 below
    // must come from the trace code itself; the destructor restores the old umask.
    struct Umask {
        const mode_t before = ::umask(022);
        ~Umask() { ::umask(before); }
    } sharingUmask;
    const QString profile = root.filePath(QStringLiteral("profile"));
    // The profile folder does not exist yet, so the first startupTrace call has to create it.
    AppPaths::setDataDir(profile);
    startupTrace(QStringLiteral("main: enter"));
    const QString trace = startupTracePath();
    EXPECT_EQ(QFileInfo(trace).absolutePath().toStdString(), profile.toStdString());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(trace).constData(), &info), 0) << trace.toStdString();
    // 07777 keeps the permission bits together with setuid, setgid and sticky, so any extra bit
    // fails the check.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(profile).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(test::readFile(trace).endsWith("  main: enter\n"));

    // After the trace is replaced by a link to `victim`, the next startupTrace must leave the
    // victim's contents unchanged.
    const QString victim = root.filePath(QStringLiteral("victim"));
    test::writeFile(victim, "untouched");
    ASSERT_TRUE(QFile::remove(trace));
    ASSERT_TRUE(QFile::link(victim, trace));
    startupTrace(QStringLiteral("main: DI ready"));
    EXPECT_EQ(test::readFile(victim), QByteArray("untouched"));
}

// The start attaches the Measurement Protocol client when a measurement id is configured,
// and an event then reaches the collector; without one (the default build) it says why on
// the console and nothing is sent.
TEST(AppMain, AttachesTheAnalyticsClientOnlyWithAMeasurementId) {
    // The local collector answers 204 on /mp/collect; the endpoint and project variables point the
    // analytics client at it for every case.
    test::LocalHttpServer collector;
    collector.route("/mp/collect", {204, {}, {}, false});
    test::ScopedEnv endpoint("NIMBRA_ANALYTICS_ENDPOINT", collector.url(QStringLiteral("/mp/collect")).toString().toUtf8());
    test::ScopedEnv project("NIMBRA_ANALYTICS_PROJECT_ID", QByteArray("nimbra-test"));
    const struct {
        std::optional<QByteArray> measurementId;
        QString consoleLine;
        bool sends;
    } cases[] = {
        {QByteArray("G-TEST123"), QStringLiteral("Windows analytics ready: G-TEST123 (nimbra-test)"), true},
        {std::nullopt, QStringLiteral("Failed to init Windows analytics: no measurement identifier configured"), false},
        {QByteArray(""), QStringLiteral("Failed to init Windows analytics: no measurement identifier configured"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.measurementId.value_or("(unset)").toStdString());
        QTemporaryDir dataDir;
        AppPaths::setDataDir(dataDir.path());
        AppPaths::setAssetsDir(qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/app/assets"));
        // Set only for this case; both the unset and the empty value must lead to the same failure
        // line.
        test::ScopedEnv measurementId("NIMBRA_ANALYTICS_MEASUREMENT_ID", c.measurementId);
        ConsoleCapture console;

        ServiceRegistry registry;
        test::await(appMain(registry, DependencyOptions{.inMemoryKeystore = true}));
        EXPECT_TRUE(console.lines().contains(c.consoleLine)) << console.lines().join(QLatin1Char('\n')).toStdString();
        // The concrete AnalyticsManager is needed to reach isInitialized.
        const auto manager = std::dynamic_pointer_cast<AnalyticsManager>(registry.get<AbstractAnalyticsManager>());
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(manager->isInitialized(), c.sends);

        // The collector outlives the cases, so requests are counted relative to this case's start.
        const qsizetype before = collector.requests().size();
        test::await(manager->sendEvent(AnalyticsEventNames::authOtpSent));
        if (c.sends) {
            // Delivery is asynchronous, so the test spins the event loop until exactly one new
            // request arrives.
            ASSERT_TRUE(test::spinUntil([&] { return collector.requests().size() == before + 1; }));
            const QByteArray body = collector.requests().last().body;
            EXPECT_TRUE(body.contains(R"("events":[{"name":"authOtpSent","params":{}}])")) << body.toStdString();
            EXPECT_TRUE(collector.requests().last().path.contains("measurement_id=G-TEST123"));
        } else {
            // Gives a stray send the chance to happen before checking that none did.
            test::processEvents();
            EXPECT_EQ(collector.requests().size(), before);
        }
        BlocObserver::setGlobal(nullptr);
    }
}

// What the command line asks of a start, and what a restart as administrator passes on.
TEST(StartArguments, ConnectAndTheInstanceBeforeAreReadAndTheRestPassedOn) {
    // "--after-process=N" is read only with a non-negative number after "="; "abc" and "-3" are
    // dropped from both fields, the separated form "--after-process 77" is not recognised and
    // passes on unchanged, and "--connected" is not "--connect".
    const struct {
        QStringList arguments;
        bool connect;
        std::optional<qint64> previous;
        QStringList others;
    } cases[] = {
        {{}, false, std::nullopt, {}},
        {{"--connect"}, true, std::nullopt, {}},
        {{"--data-dir", "C:/Users/A B/data", "--connect", "--after-process=4242"}, true, 4242, {"--data-dir", "C:/Users/A B/data"}},
        {{"--after-process=abc", "--after-process=-3", "--connected"}, false, std::nullopt, {"--connected"}},
        {{"--after-process", "77"}, false, std::nullopt, {"--after-process", "77"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const StartArguments start = StartArguments::parse(c.arguments);
        EXPECT_EQ(start.connect, c.connect);
        EXPECT_EQ(start.previousInstance, c.previous);
        EXPECT_EQ(start.others, c.others);
    }
    // A restart keeps the user's arguments, names this process and asks for the connect
    // once: an earlier instance's own markers are not carried along.
    const StartArguments relaunched =
        StartArguments::parse({"--data-dir=/tmp/x y", "--connect", "--after-process=1", "--connect"});
    // relaunchArguments(connect, pid) keeps the user's arguments, appends "--after-process=<pid>"
    // and then a single "--connect" when asked; the earlier "--after-process=1" and the duplicate
    // "--connect" are dropped.
    EXPECT_EQ(relaunched.relaunchArguments(true, 900), (QStringList{"--data-dir=/tmp/x y", "--after-process=900", "--connect"}));
    EXPECT_EQ(relaunched.relaunchArguments(false, 900), (QStringList{"--data-dir=/tmp/x y", "--after-process=900"}));
}

// "--connect" leaves a connect request for the home screen, which makes it once ready
// (and only once); on Linux the TUN helper holds the rights, so nothing asks for more.
TEST(AppMain, ConnectOnTheCommandLineWaitsForTheHomeScreen) {
    // Runs the start once with "--connect" and once without, each in its own data folder.
    for (const bool connect : {true, false}) {
        SCOPED_TRACE(connect ? "--connect" : "no argument");
        QTemporaryDir dataDir;
        AppPaths::setDataDir(dataDir.path());
        AppPaths::setAssetsDir(qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/app/assets"));
        DependencyOptions options{.inMemoryKeystore = true};
        options.startArguments = connect ? QStringList{"--data-dir", dataDir.path(), "--connect"}
                                         : QStringList{"--data-dir", dataDir.path()};
        ServiceRegistry registry;
        test::await(appMain(registry, options));
        const auto vpn = registry.get<AbstractVpnManager>();
        // The first consume reports whether the command line asked to connect; the second must be
        // false either way.
        EXPECT_EQ(vpn->consumePendingTileConnect(), connect);
        EXPECT_FALSE(vpn->consumePendingTileConnect()) << "consumed by the first look";
        // The TUN helper already holds the rights, so no elevation is requested.
        EXPECT_FALSE(registry.get<AbstractTunRights>()->needsElevationForTun());
        BlocObserver::setGlobal(nullptr);
    }
}
