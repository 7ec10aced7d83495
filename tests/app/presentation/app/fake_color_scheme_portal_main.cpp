// A desktop portal for the theme tests that serves only the appearance's "color-scheme"
// (0 no preference, 1 prefer dark, 2 prefer light). It owns org.freedesktop.portal.Desktop
// on the session bus, answers Read with the current value, and for each number on its
// standard input changes the value and announces it with SettingChanged, as the real
// portal does. It prints "ready" once it owns the name ("taken" and exits 1 when it
// cannot) and ends when its input closes.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

class ColorSchemePortal final : public QDBusVirtualObject {
public:
    explicit ColorSchemePortal(uint scheme) : scheme_(scheme) {}

    void set(uint scheme) {
        scheme_ = scheme;
        QDBusMessage changed = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
        changed << kGroup << kKey << QVariant::fromValue(QDBusVariant(scheme));
        QDBusConnection::sessionBus().send(changed);
    }

    QString introspect(const QString &) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.portal.Settings\">"
            "<method name=\"Read\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"v\" direction=\"out\"/></method>"
            "<signal name=\"SettingChanged\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"v\"/></signal>"
            "</interface>");
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        const QVariantList args = message.arguments();
        if (message.interface() != kInterface || message.member() != QStringLiteral("Read") || args.size() != 2)
            return false;
        if (args[0].toString() != kGroup || args[1].toString() != kKey) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
            return true;
        }
        // Read wraps the value in one variant more than the signal does.
        const QVariant value = QVariant::fromValue(QDBusVariant(scheme_));
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
        return true;
    }

private:
    uint scheme_;
};

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    ColorSchemePortal portal(app.arguments().value(1).toUInt());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(kPath, &portal) || !bus.registerService(kService)) {
        std::puts("taken");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, got);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            portal.set(pending.left(end).trimmed().toUInt());
            pending.remove(0, end + 1);
        }
    });
    return app.exec();
}
