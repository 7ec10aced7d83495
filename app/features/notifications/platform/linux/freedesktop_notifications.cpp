/*
 * Drives the desktop notification daemon through the org.freedesktop.Notifications interface on
 * the session D-Bus, and starts a desktop settings program for `openSettings`. Every D-Bus call
 * goes through `callService`, which sends asynchronously with a time-out, awaits the watcher, and
 * turns any non-reply into SystemNotificationError. `show` sends the previous notification's id as
 * replaces_id and stores the id the server returns in the shared State, so each notification
 * replaces the last one. Apart from `openSettings`, each call first requires a connected bus.
 */
#include "features/notifications/platform/linux/freedesktop_notifications.h"

#include <QCoro/QCoroSignal>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <QVariantMap>

namespace nimbra {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kAppName = QStringLiteral("Nimbra VPN");

// The desktops' own settings of notifications, the first one installed is opened.
struct SettingsProgram {
    const char *program;
    QStringList arguments;
};
// These are tried in this order, and the first one found is started. A found program that then
// fails to start throws at once, without trying the rest.
const SettingsProgram kSettingsPrograms[] = {
    {"gnome-control-center", {QStringLiteral("notifications")}},
    {"systemsettings", {QStringLiteral("kcm_notifications")}},
    {"xfce4-notifyd-config", {}},
};

// Thrown before anything is sent, so a missing bus is reported with the connection's own last
// error rather than as a failed call.
void requireConnected(const QDBusConnection &connection) {
    if (!connection.isConnected())
        throw SystemNotificationError(QStringLiteral("The session bus is not available: ") + connection.lastError().message(),
                                      connection.lastError().name());
}

// The reply, or the service's error (a missing service, a time-out) as the facility's refusal.
QCoro::Task<QDBusMessage> callService(QDBusConnection connection, QDBusMessage message) {
    // The watcher lives in the coroutine frame across the suspension. The check below skips the
    // wait when the call already finished, because then no `finished` signal would come to wake
    // it.
    QDBusPendingCallWatcher watcher(connection.asyncCall(message, FreedesktopNotifications::kCallTimeoutMs));
    if (!watcher.isFinished()) {
        auto finished = qCoro(&watcher, &QDBusPendingCallWatcher::finished);
        co_await std::move(finished);
    }
    QDBusMessage reply = watcher.reply();
    // An error message, a time-out after kCallTimeoutMs included, is not a ReplyMessage; its D-Bus
    // error name becomes the platform code.
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw SystemNotificationError(QStringLiteral("The notification service refused %1: %2").arg(message.member(), reply.errorMessage()),
                                      reply.errorName());
    co_return reply;
}

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(Options options) : options_(std::move(options)) {}

QCoro::Task<> FreedesktopNotifications::initialize() {
    // Nothing to set up: the service is asked when there is something to show, so the
    // start never waits for a notification daemon that is slow to come up.
    requireConnected(options_.connection);
    co_return;
}

QCoro::Task<> FreedesktopNotifications::requestPermission() {
    // The connection is copied before the call, so nothing of `options_` is read after the
    // suspension.
    const QDBusConnection connection = options_.connection;
    requireConnected(connection);
    // An answer proves a notification server is there (or was started for us).
    auto asking = callService(connection, QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                                        QStringLiteral("GetServerInformation")));
    co_await std::move(asking);
}

QCoro::Task<> FreedesktopNotifications::openSettings() {
    for (const SettingsProgram &settings : kSettingsPrograms) {
        // With empty `programDirs`, findExecutable searches the PATH; otherwise it searches only
        // those directories.
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(settings.program), options_.programDirs);
        if (program.isEmpty()) continue;
        if (!QProcess::startDetached(program, settings.arguments))
            throw SystemNotificationError(QStringLiteral("Could not start ") + program, QStringLiteral("START_FAILED"));
        co_return;
    }
    // Reached only when none of the listed programs is found.
    throw SystemNotificationError(QStringLiteral("No settings program for notifications is installed"),
                                  QStringLiteral("NOT_FOUND"));
}

QCoro::Task<> FreedesktopNotifications::show(QString title, QString body) {
    const QDBusConnection connection = options_.connection;
    // A copy of the shared pointer: the State it points to stays alive until the reply is stored,
    // even if this object is gone by then.
    const auto state = state_;
    requireConnected(connection);
    QVariantMap hints;
    // The notification spec types urgency as a byte, so it is sent as uchar rather than int.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));  // normal
    // A lastId of 0, as on the first call, asks the server for a new notification; after that, it
    // names the one to replace.
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // An empty icon file sends an empty app_icon rather than a file URL built from an empty path.
    const QString icon = options_.iconFile.isEmpty() ? QString() : QUrl::fromLocalFile(options_.iconFile).toString();
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's)
    notify << kAppName << state->lastId << icon << title << body << QStringList() << hints << qint32(-1);
    auto calling = callService(connection, notify);
    const QDBusMessage reply = co_await std::move(calling);
    // The first reply argument is the new id. A reply without arguments leaves the previous id in
    // place.
    if (!reply.arguments().isEmpty()) state->lastId = reply.arguments().constFirst().toUInt();
}

std::shared_ptr<AbstractSystemNotifications> makeSystemNotifications(QString iconFile) {
    // Empty `programDirs` here, so settings programs are looked for on the PATH.
    return std::make_shared<FreedesktopNotifications>(FreedesktopNotifications::Options{
        QDBusConnection::sessionBus(), std::move(iconFile), {}});
}

}  // namespace nimbra
