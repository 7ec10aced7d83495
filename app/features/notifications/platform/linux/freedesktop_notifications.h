#pragma once

#include "features/notifications/system_notifications.h"

#include <QDBusConnection>
#include <QStringList>

namespace nimbra {

// The desktop's notification service (org.freedesktop.Notifications on the session bus).
// The client's notifications replace each other rather than pile up.
class FreedesktopNotifications final : public AbstractSystemNotifications {
public:
    static constexpr int kCallTimeoutMs = 5000;

    struct Options {
        QDBusConnection connection = QDBusConnection::sessionBus();
        // Sent as the notification's icon (a file:// address); none when empty.
        QString iconFile;
        // Where the desktops' settings programs are looked for; the PATH when empty.
        QStringList programDirs;
    };
    explicit FreedesktopNotifications(Options options);

    QCoro::Task<> initialize() override;
    QCoro::Task<> requestPermission() override;
    QCoro::Task<> openSettings() override;
    QCoro::Task<> show(QString title, QString body) override;

private:
    struct State {
        // The server's id of the last notification shown, replaced by the next one.
        uint lastId = 0;
    };
    Options options_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nimbra
