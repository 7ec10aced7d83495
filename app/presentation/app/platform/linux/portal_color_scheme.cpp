#include "presentation/app/platform/linux/portal_color_scheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace nimbra {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
// The read blocks the UI thread: a portal that is slow to answer must not hold it.
constexpr int kReadTimeoutMs = 500;

QDBusMessage readMessage() {
    QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    read << kGroup << kKey;
    return read;
}

// Read answers the value wrapped in one variant more than SettingChanged carries it.
std::optional<bool> darkOf(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    if (scheme == 1) return true;
    if (scheme == 2) return false;
    return std::nullopt;
}

}  // namespace

PortalColorScheme::PortalColorScheme(QObject *parent) : ColorSchemeSource(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The slot takes the whole message: Qt 6.4 refuses a slot declared with the
    // signal's own (QString, QString, QDBusVariant).
    if (bus.isConnected() && !bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                                          SLOT(settingChanged(QDBusMessage))))
        qWarning("The desktop portal's colour-scheme changes cannot be followed");
}

std::optional<bool> PortalColorScheme::prefersDark() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    const QDBusMessage reply = bus.call(readMessage(), QDBus::Block, kReadTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        return darkOf(reply.arguments().constFirst());
    if (reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NoReply")) askAgainWhenAnswered();
    return std::nullopt;
}

void PortalColorScheme::settingChanged(const QDBusMessage &message) {
    // (namespace, key, value)
    const QVariantList args = message.arguments();
    if (args.size() >= 2 && args[0].toString() == kGroup && args[1].toString() == kKey) Q_EMIT changed();
}

void PortalColorScheme::askAgainWhenAnswered() {
    // A portal still starting up answers late: once it answers, the value is asked for
    // again, so the first answer is not lost to the time-out.
    if (waitingForSlowAnswer_) return;
    waitingForSlowAnswer_ = true;
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(readMessage()), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        waitingForSlowAnswer_ = false;
        if (!finished->isError()) Q_EMIT changed();
    });
}

std::unique_ptr<ColorSchemeSource> makePlatformColorScheme() { return std::make_unique<PortalColorScheme>(); }

}  // namespace nimbra
