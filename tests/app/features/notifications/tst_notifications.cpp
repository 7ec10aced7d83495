/*
 * Tests the notification path from the desktop's D-Bus notification server up through the app's
 * notification service to the notifier that reacts to dropped connections. A scripted server
 * object on a second bus connection answers Notify and GetServerInformation, so the freedesktop
 * facility can be checked argument by argument. A scripted facility raises each kind of failure,
 * so the service's fallbacks and log lines can be checked. A recording service collects what the
 * drop notifier asks to show while a real window is shown, minimised and hidden. The settings test
 * installs small shell scripts in a temporary directory and checks which one the facility starts.
 */
#include "core/event_bus/event_bus.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "domain/connection_events.h"
#include "features/notifications/connection_drop_notifier.h"
#include "features/notifications/notification_service.h"
#include "features/notifications/platform/linux/freedesktop_notifications.h"
#include "features/notifications/system_notifications.h"
#include "log_text.h"
#include "presentation/app/window_manager.h"
#include "presentation/app/window_presence.h"
#include "test_support.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QWidget>

#include <stdexcept>

using namespace nimbra;
using test::await;

namespace {

// Well-known bus name, object path and interface of the freedesktop notification service, which
// the server below plays.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// Keeps only the names of sent analytics events, so tests can check that a permission request was
// counted once.
class RecordingAnalytics final : public AbstractAnalyticsManager {
public:
    QStringList events;
    QCoro::Task<> sendEvent(AnalyticsEventNames name, AnalyticsParams) override {
        events << analyticsEventName(name);
        co_return;
    }
};

// Counts records whose message equals the text exactly, so a test can require a line to appear
// exactly once rather than at least once.
int logged(const Logger &logger, const QString &message) {
    int count = 0;
    for (const auto &record : logger.history()) count += record.message == message;
    return count;
}

// The desktop's notification server as the tests play it: it owns the service's name on a
// connection of its own to the private session bus, records every call and answers as
// the freedesktop notification service does.
class NotificationServer final : public QDBusVirtualObject {
public:
    // Every message on the notification interface in arrival order, including members it declines
    // to answer.
    QList<QDBusMessage> calls;
    // Handed back by the next Notify and then increased, so the first notification is numbered 41
    // and the second call is expected to replace 41.
    uint nextId = 41;

    // Returns empty introspection data; the tests only need method calls answered.
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        // Messages for other interfaces are left unhandled. Messages on this interface are
        // recorded even when the member is unknown and then declined.
        if (message.interface() != kInterface) return false;
        calls << message;
        if (message.member() == QStringLiteral("Notify")) {
            connection.send(message.createReply(QVariant::fromValue(nextId++)));
            return true;
        }
        if (message.member() == QStringLiteral("GetServerInformation")) {
            // Four strings, as the freedesktop specification has GetServerInformation return:
            // name, vendor, version and specification version.
            connection.send(message.createReply(QVariantList{QStringLiteral("test server"), QStringLiteral("nimbra"),
                                                             QStringLiteral("1.0"), QStringLiteral("1.2")}));
            return true;
        }
        return false;
    }
};

// Skips unless a private session bus is present with no activatable notification server. Each test
// then decides when a server appears by calling serve.
class DesktopNotificationsTest : public ::testing::Test {
protected:
    static constexpr char kPeerName[] = "nimbra-test-notification-server";

    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "needs a private D-Bus session: run through scripts/test (dbus-run-session)";
        // A server the bus would start on demand would answer in place of the missing one.
        const QStringList activatable = QDBusConnection::sessionBus().interface()->activatableServiceNames();
        if (activatable.contains(kService)) GTEST_SKIP() << "this session bus starts a notification server of its own";
    }
    // Only a test that called serve has anything to unregister. Disconnecting the named connection
    // lets the next test connect afresh under the same name.
    void TearDown() override {
        if (serving) {
            peer.unregisterService(kService);
            peer.unregisterObject(kPath);
            QDBusConnection::disconnectFromBus(QString::fromLatin1(kPeerName));
        }
    }
    void serve() {
        // A second, separately named connection, so the server owns the service name apart from
        // the session-bus connection the facility calls through.
        peer = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QString::fromLatin1(kPeerName));
        // The object is registered before the name is claimed, so there is no moment when the name
        // is owned but nothing answers at the path.
        ASSERT_TRUE(peer.registerVirtualObject(kPath, &server));
        ASSERT_TRUE(peer.registerService(kService)) << peer.lastError().message().toStdString();
        serving = true;
    }

    NotificationServer server;
    // Starts as a connection to no bus; serve replaces it.
    QDBusConnection peer{QString()};
    bool serving = false;
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    // The facility calls through the ordinary session-bus connection with an icon path and no
    // extra directories. The first test expects that path to arrive as a file URL.
    std::shared_ptr<FreedesktopNotifications> desktop = std::make_shared<FreedesktopNotifications>(
        FreedesktopNotifications::Options{QDBusConnection::sessionBus(), QStringLiteral("/opt/nimbra/icon.svg"), {}});
};

TEST_F(DesktopNotificationsTest, NotifyCarriesTheTextsAndEachNotificationReplacesTheLast) {
    serve();
    NotificationService service(logger, analytics, desktop);
    EXPECT_TRUE(await(service.show(QStringLiteral("VPN disconnected"), QStringLiteral("The connection dropped"))));
    ASSERT_EQ(server.calls.size(), 1);
    const QDBusMessage first = server.calls[0];
    EXPECT_EQ(first.member(), QStringLiteral("Notify"));
    // Notify's argument types in order: app name, replaces id, icon, summary, body, actions, hints
    // and time-out.
    EXPECT_EQ(first.signature(), QStringLiteral("susssasa{sv}i"));
    const QVariantList args = first.arguments();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString(), QStringLiteral("Nimbra VPN"));
    EXPECT_EQ(args[1].toUInt(), 0u) << "the first replaces nothing";
    EXPECT_EQ(args[2].toString(), QStringLiteral("file:///opt/nimbra/icon.svg"));
    EXPECT_EQ(args[3].toString(), QStringLiteral("VPN disconnected"));
    EXPECT_EQ(args[4].toString(), QStringLiteral("The connection dropped"));
    EXPECT_TRUE(qdbus_cast<QStringList>(args[5]).isEmpty()) << "no actions";
    const QVariantMap hints = qdbus_cast<QVariantMap>(args[6]);
    // Urgency must travel as a byte, not an int; value 1 is normal.
    EXPECT_EQ(hints.value(QStringLiteral("urgency")).userType(), QMetaType::UChar);
    EXPECT_EQ(hints.value(QStringLiteral("urgency")).toUInt(), 1u) << "normal urgency";
    EXPECT_EQ(args[7].toInt(), -1) << "the server's own time-out";

    // The next one takes the place of the one the server numbered 41.
    EXPECT_TRUE(await(service.show(QStringLiteral("Again"), QStringLiteral("Dropped again"))));
    ASSERT_EQ(server.calls.size(), 2);
    // The second call's replaces id is the 41 the server returned for the first, so the desktop
    // swaps the old notification for the new one.
    EXPECT_EQ(server.calls[1].arguments().value(1).toUInt(), 41u);
    EXPECT_EQ(server.calls[1].arguments().value(3).toString(), QStringLiteral("Again"));

    // A desktop asks no permission: the server's answer grants it.
    EXPECT_TRUE(await(service.requestPermission()));
    // Permission is checked by asking the server for its information; any reply counts as granted.
    EXPECT_EQ(server.calls.last().member(), QStringLiteral("GetServerInformation"));
    EXPECT_EQ(analytics->events, QStringList{QStringLiteral("notificationsPermissionRequested")});
    // A run with no failures writes nothing to the log.
    EXPECT_EQ(logger->history().size(), 0u) << test::logText(*logger);
}

// No serve call here, so the service name has no owner on the bus.
TEST_F(DesktopNotificationsTest, WithoutAServerTheCallsFailAsThePlatformsAndTheServiceFallsBack) {
    try {
        await(desktop->show(QStringLiteral("title"), QStringLiteral("body")));
        ADD_FAILURE() << "no server took the notification";
    } catch (const SystemNotificationError &error) {
        // The facility's error carries the D-Bus error name as its detail.
        EXPECT_EQ(error.detail(), std::optional<QString>(QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown")));
    }

    NotificationService service(logger, analytics, desktop);
    // The service turns the facility's error into false plus one log line instead of letting it
    // propagate.
    EXPECT_FALSE(await(service.requestPermission()));
    EXPECT_EQ(logged(*logger, QStringLiteral("PlatformException during requesting notification permission")), 1)
        << test::logText(*logger);
    EXPECT_EQ(analytics->events, QStringList{QStringLiteral("notificationsPermissionRequested")})
        << "the request is counted whatever the answer";
    EXPECT_FALSE(await(service.show(QStringLiteral("title"), QStringLiteral("body"))));
    EXPECT_EQ(logged(*logger, QStringLiteral("Failed to show a notification")), 1);

    // A server that comes later is used from then on.
    serve();
    // The same service object succeeds once the name has an owner, so it keeps no memory of the
    // earlier failure.
    EXPECT_TRUE(await(service.requestPermission()));
    EXPECT_TRUE(await(service.show(QStringLiteral("title"), QStringLiteral("body"))));
}

// The desktops' settings programs, as they would be installed: each writes the arguments
// it was started with beside itself.
TEST(DesktopNotificationSettings, OpensTheFirstDesktopsSettingsProgramInstalled) {
    // installed lists the scripts to create, started names the one expected to run, and arguments
    // is what it should have received.
    struct Case {
        QStringList installed;
        QString started;  // none: nothing to open
        QString arguments;
    };
    // Three cases: nothing installed; only systemsettings; and both, where gnome-control-center
    // rather than systemsettings is expected to start.
    for (const Case &c : {Case{{}, {}, {}},
                          Case{{"systemsettings"}, "systemsettings", "kcm_notifications"},
                          Case{{"systemsettings", "gnome-control-center"}, "gnome-control-center", "notifications"}}) {
        SCOPED_TRACE(c.installed.join(QLatin1Char(',')).toStdString());
        QTemporaryDir bin;
        for (const QString &name : c.installed) {
            const QString program = bin.filePath(name);
            // Each script writes its arguments to a file named after itself plus .started, which
            // the test reads back.
            test::writeFile(program, "#!/bin/sh\necho \"$@\" > \"$0.started\"\n");
            // Owner-executable, so the facility can start the script directly.
            QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        auto desktop = std::make_shared<FreedesktopNotifications>(
            FreedesktopNotifications::Options{QDBusConnection::sessionBus(), {}, {bin.path()}});
        auto logger = std::make_shared<Logger>();
        NotificationService service(logger, std::make_shared<RecordingAnalytics>(), desktop);
        // With nothing installed the service swallows the failure and logs it; the check below
        // shows that the facility itself throws.
        await(service.openSettings());
        if (c.started.isEmpty()) {
            EXPECT_THROW(await(desktop->openSettings()), SystemNotificationError);
            EXPECT_EQ(logged(*logger, QStringLiteral("PlatformException during opening app settings")), 1);
            continue;
        }
        const QString report = bin.filePath(c.started + QStringLiteral(".started"));
        // The script finishes on its own time, so the test polls for up to 2000 ms until its
        // report file has content.
        ASSERT_TRUE(test::spinUntil([&] { return QFileInfo(report).size() > 0; }, 2000));
        EXPECT_EQ(QString::fromUtf8(test::readFile(report)).trimmed(), c.arguments);
        EXPECT_TRUE(logger->history().empty()) << test::logText(*logger);
        // Only the chosen program may have run; every other installed script must have left no
        // report.
        for (const QString &name : c.installed) {
            if (name == c.started) continue;
            EXPECT_FALSE(QFileInfo::exists(bin.filePath(name + QStringLiteral(".started"))));
        }
    }
}

// A facility that fails as told.
class ScriptedFacility final : public AbstractSystemNotifications {
public:
    // none succeeds, platform throws the facility's own error type, ordinary throws
    // std::runtime_error, and foreign throws a type the service does not know.
    enum class Failure { none, platform, ordinary, foreign };
    Failure failure = Failure::none;

    QCoro::Task<> initialize() override { return answer(); }
    QCoro::Task<> requestPermission() override { return answer(); }
    QCoro::Task<> openSettings() override { return answer(); }
    QCoro::Task<> show(QString, QString) override { return answer(); }

private:
    // The co_return makes this a coroutine, so each throw is stored in the task and surfaces only
    // when the caller awaits it.
    QCoro::Task<> answer() {
        switch (failure) {
        case Failure::none: break;
        case Failure::platform: throw SystemNotificationError(QStringLiteral("refused"), QStringLiteral("CODE"));
        case Failure::ordinary: throw std::runtime_error("broken");
        case Failure::foreign: throw Foreign{};
        }
        co_return;
    }

public:
    // A type outside the standard exception hierarchy, used to show that the service lets unknown
    // exceptions pass through.
    struct Foreign {};
};

TEST(NotificationService, EachFailureOfTheFacilityEndsInItsFallbackAndLogLine) {
    using F = ScriptedFacility::Failure;
    struct Case {
        F failure;
        bool granted;
        QString requestLine;
        QString settingsLine;
    };
    // Foreign is left out of the loop because it escapes the service instead of being logged; it
    // is checked after the loop.
    for (const Case &c : {Case{F::none, true, {}, {}},
                          Case{F::platform, false, "PlatformException during requesting notification permission",
                               "PlatformException during opening app settings"},
                          Case{F::ordinary, false, "Exception during requesting notification permission",
                               "Exception during opening app settings"}}) {
        SCOPED_TRACE(static_cast<int>(c.failure));
        auto facility = std::make_shared<ScriptedFacility>();
        facility->failure = c.failure;
        auto logger = std::make_shared<Logger>();
        auto analytics = std::make_shared<RecordingAnalytics>();
        NotificationService service(logger, analytics, facility);

        // Permission is granted only when the facility does not throw.
        EXPECT_EQ(await(service.requestPermission()), c.granted);
        EXPECT_EQ(analytics->events, QStringList{QStringLiteral("notificationsPermissionRequested")});
        // openSettings and initialize return nothing here; their outcome is read from the log
        // below.
        await(service.openSettings());
        await(service.initialize());
        EXPECT_EQ(await(service.show(QStringLiteral("t"), QStringLiteral("b"))), c.failure == F::none);
        // The desktop's answers do not depend on the facility.
        EXPECT_TRUE(await(service.hasPermission()));
        EXPECT_FALSE(await(service.isPermissionPermanentlyDenied()));

        QStringList errors;
        for (const auto &record : logger->history()) {
            // Only error-level lines are compared, and exactly two are expected, in order. The
            // initialize and show failure lines are checked by count, so they are logged at some
            // other level.
            if (record.level == LogLevel::error) errors << record.message;
        }
        if (c.failure == F::none) {
            EXPECT_TRUE(errors.isEmpty()) << test::logText(*logger);
            EXPECT_EQ(logged(*logger, QStringLiteral("Notifications initialized")), 1);
        } else {
            EXPECT_EQ(errors, (QStringList{c.requestLine, c.settingsLine}));
            EXPECT_EQ(logged(*logger, QStringLiteral("Failed to initialize notifications")), 1);
            EXPECT_EQ(logged(*logger, QStringLiteral("Failed to show a notification")), 1);
        }
    }

    // What is no ordinary failure is not the service's to swallow.
    auto facility = std::make_shared<ScriptedFacility>();
    facility->failure = F::foreign;
    NotificationService service(std::make_shared<Logger>(), std::make_shared<RecordingAnalytics>(), facility);
    // The exception reaches the awaiting caller from both the permission request and the settings
    // call.
    EXPECT_THROW(await(service.requestPermission()), ScriptedFacility::Foreign);
    EXPECT_THROW(await(service.openSettings()), ScriptedFacility::Foreign);
}

// What the system was asked to show.
class RecordingNotifications final : public AbstractNotificationService {
public:
    // Title and body of each show call, in call order.
    QList<QPair<QString, QString>> shown;
    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<bool> requestPermission() override { co_return true; }
    QCoro::Task<bool> isPermissionPermanentlyDenied() override { co_return false; }
    QCoro::Task<> openSettings() override { co_return; }
    // Always succeeds, so only the notifier's own choices decide what is recorded.
    QCoro::Task<bool> show(QString title, QString body) override {
        shown.append({title, body});
        co_return true;
    }
};

// The drop of a tunnel the user did not turn off is told only while the real window is out
// of sight, in the language in use. (The VPN manager's tests show that a disconnect the
// user asked for announces no drop.)
TEST(ConnectionDropNotifier, TellsOfADropOnlyWhileTheWindowIsHiddenOrMinimised) {
    auto logger = std::make_shared<Logger>();
    // Real translation files are loaded from the source tree named by NIMBRA_SOURCE_DIR. The
    // locale memory stores and recalls nothing, so the en_US passed to initialize is the locale in
    // use.
    auto texts = std::make_shared<AppLocalization>(
        logger,
        AppLocalizationAssetLoader(logger, qEnvironmentVariable("NIMBRA_SOURCE_DIR") + QStringLiteral("/app/assets/translations")),
        LocaleMemory{[]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, [](QString) -> QCoro::Task<> { co_return; }});
    await(texts->initialize(QStringLiteral("en_US")));
    auto notifications = std::make_shared<RecordingNotifications>();
    EventBus bus;
    QWidget window;
    // Presence is read through a real window manager, so showing, minimising and hiding the window
    // below change what the notifier sees.
    QtWindowManager manager(&window);
    ConnectionDropNotifier notifier(bus, notifications, texts, std::make_shared<WindowManagerPresence>(&manager));
    // Fires a drop, then runs pending events so the notifier's reaction is finished before each
    // check.
    const auto drop = [&] {
        bus.fire(VpnConnectionDropped{});
        test::processEvents();
    };
    const QPair<QString, QString> english{QStringLiteral("VPN disconnected"),
                                          QStringLiteral("The connection dropped unexpectedly, and your traffic no longer "
                                                         "goes through the VPN. Open Nimbra VPN to connect again.")};

    drop();  // hidden: not yet revealed
    EXPECT_EQ(notifications->shown, (QList<QPair<QString, QString>>{english}));

    window.show();
    drop();
    EXPECT_EQ(notifications->shown.size(), 1) << "in view, the window itself shows the state";

    window.showMinimized();
    // Minimising may complete later, so the test waits up to 100 ms for the state before firing.
    ASSERT_TRUE(test::spinUntil([&] { return window.isMinimized(); }, 100));
    drop();
    EXPECT_EQ(notifications->shown.size(), 2);

    // Restored to normal, the window is in view again, so this drop is not told.
    window.showNormal();
    drop();
    EXPECT_EQ(notifications->shown.size(), 2);

    // Other ends of a connection are the window's business, not a notification's.
    window.hide();
    // A plain disconnected state and a lost tunnel are fired while hidden, yet nothing is shown;
    // only VpnConnectionDropped leads to a notification.
    bus.fire(VpnStateChanged(ConnectionStatus::Disconnected));
    bus.fire(VpnTunnelLost(QStringLiteral("route removed")));
    test::processEvents();
    EXPECT_EQ(notifications->shown.size(), 2);

    // The locale changes after the notifier was built, and the next texts follow it, so the
    // notifier looks the texts up when a drop is fired.
    await(texts->setLocale(QStringLiteral("ru-RU")));
    drop();
    ASSERT_EQ(notifications->shown.size(), 3);
    EXPECT_EQ(notifications->shown.last().first, QStringLiteral("VPN отключён"));
    EXPECT_TRUE(notifications->shown.last().second.startsWith(QStringLiteral("Соединение неожиданно прервалось")));
}

}  // namespace
