// The client's notification facility on Windows: the notification area's balloon.
#include "features/notifications/platform/windows/notify_icon_balloon.h"
#include "features/notifications/system_notifications.h"

#include <windows.h>

#include <shellapi.h>

namespace nimbra {

namespace {

void require(const Win32Result &result, const QString &what) {
    if (!result.ok) throw SystemNotificationError(what, QStringLiteral("WIN32_%1").arg(result.error));
}

// Used on the UI thread only, whose message loop serves the balloon's window.
class BalloonNotifications final : public AbstractSystemNotifications {
public:
    QCoro::Task<> initialize() override {
        require(balloon_.add(), QStringLiteral("The notification area took no icon"));
        co_return;
    }
    QCoro::Task<> requestPermission() override { return initialize(); }
    QCoro::Task<> openSettings() override {
        const auto opened = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", L"ms-settings:notifications", nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecute answers a value above 32 on success, an error code otherwise.
        if (opened <= 32)
            throw SystemNotificationError(QStringLiteral("Could not open the notification settings"),
                                          QStringLiteral("WIN32_%1").arg(opened));
        co_return;
    }
    QCoro::Task<> show(QString title, QString body) override {
        require(balloon_.show(title.toStdWString(), body.toStdWString()), QStringLiteral("The notification area showed no balloon"));
        co_return;
    }

private:
    NotifyIconBalloon balloon_{L"Nimbra VPN"};
};

}  // namespace

std::shared_ptr<AbstractSystemNotifications> makeSystemNotifications(QString) {
    return std::make_shared<BalloonNotifications>();
}

}  // namespace nimbra
