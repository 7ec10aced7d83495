#include "app_main.h"
#include "core/bloc/bloc_observer.h"
#include "core/constants/app_paths.h"
#include "core/event_bus/event_bus.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "core/managers/analytics_manager.h"
#include "core/preferences/preferences.h"
#include "core/utils/startup_trace.h"
#include "features/network_monitor/network_monitor.h"
#include "features/per_app_proxy/per_app_proxy_service.h"
#include "features/srs_files/srs_update_service.h"
#include "features/vpn_connection/vpn_manager.h"
#include "features/routing_profiles/routing_profiles_repository.h"
#include "features/servers/ping_cache.h"
#include "features/servers/servers_repository.h"
#include "features/subscription/subscription_use_case.h"
#include "test_support.h"

#include <QFile>

#include <sys/stat.h>

using namespace nimbra;

namespace {

// Collects what the start prints to the debug console while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() {
        lines_().clear();
        previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            lines_() << text;
        });
    }
    ~ConsoleCapture() { qInstallMessageHandler(previous_); }
    const QStringList &lines() const { return lines_(); }

private:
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
    QFile::remove(startupTracePath());

    ServiceRegistry registry;
    test::await(appMain(registry, DependencyOptions{.inMemoryKeystore = true}));

    QFile trace(startupTracePath());
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(trace.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList messages;
    for (const QString &line : lines) {
        const auto parts = line.split(QStringLiteral("  "));
        ASSERT_EQ(parts.size(), 2) << line.toStdString();
        EXPECT_TRUE(QDateTime::fromString(parts[0], Qt::ISODateWithMs).isValid()) << line.toStdString();
        messages << parts[1];
    }
    EXPECT_EQ(messages, (QStringList{"main: enter", "main: binding ready", "main: DI ready", "main: firebase ready",
                                     "main: localization ready", "main: profiles seeded"}));

    // The registered services work together: preferences persist under the data dir,
    // the observer is global, the same logger is shared.
    auto prefs = registry.get<Preferences>();
    test::await(prefs->setSubscriptionUrl(QStringLiteral("https://sub.example.com/s/secret-token")));
    EXPECT_EQ(test::await(prefs->subscriptionUrl()), QStringLiteral("https://sub.example.com/s/secret-token"));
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
    BlocObserver::setGlobal(nullptr);
}

// The trace names the steps of every start: it is the user's alone, in the data folder
// (made 0700 whatever the umask), and a link planted where it goes is never followed.
TEST(StartupTrace, IsWrittenInThePrivateDataFolderAndNeverThroughALink) {
    QTemporaryDir root;
    struct Umask {
        const mode_t before = ::umask(022);
        ~Umask() { ::umask(before); }
    } sharingUmask;
    const QString profile = root.filePath(QStringLiteral("profile"));
    AppPaths::setDataDir(profile);
    startupTrace(QStringLiteral("main: enter"));
    const QString trace = startupTracePath();
    EXPECT_EQ(QFileInfo(trace).absolutePath().toStdString(), profile.toStdString());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(trace).constData(), &info), 0) << trace.toStdString();
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(profile).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(test::readFile(trace).endsWith("  main: enter\n"));

    const QString victim = root.filePath(QStringLiteral("victim"));
    test::writeFile(victim, "untouched");
    ASSERT_TRUE(QFile::remove(trace));
    ASSERT_TRUE(QFile::link(victim, trace));
    startupTrace(QStringLiteral("main: DI ready"));
    EXPECT_EQ(test::readFile(victim), QByteArray("untouched"));
}

TEST(AppMain, SaysPlainlyThatNoEventIsSentWhileNoAnalyticsClientIsAttached) {
    QTemporaryDir dataDir;
    AppPaths::setDataDir(dataDir.path());
    AppPaths::setAssetsDir(qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/app/assets"));
    qputenv("NIMBRA_ANALYTICS_MEASUREMENT_ID", "G-TEST123");
    ConsoleCapture console;

    ServiceRegistry registry;
    test::await(appMain(registry, DependencyOptions{.inMemoryKeystore = true}));
    qunsetenv("NIMBRA_ANALYTICS_MEASUREMENT_ID");

    EXPECT_TRUE(console.lines().contains(QStringLiteral("Analytics disabled: no client attached, events are not sent")))
        << console.lines().join(QLatin1Char('\n')).toStdString();
    for (const QString &line : console.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("analytics ready"), Qt::CaseInsensitive)) << line.toStdString();
    BlocObserver::setGlobal(nullptr);
}
