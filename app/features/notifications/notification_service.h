#pragma once

#include "core/managers/analytics_manager.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace nimbra {

class AbstractSystemNotifications;
class Logger;

// Local notifications and the permission questions about them. Nothing here throws but
// what is no ordinary failure: every refusal of the system ends in its fallback value
// and a log line.
class AbstractNotificationService {
public:
    virtual ~AbstractNotificationService() = default;
    // Once during the start, after localisation.
    virtual QCoro::Task<> initialize() = 0;
    virtual QCoro::Task<bool> hasPermission() = 0;
    virtual QCoro::Task<bool> requestPermission() = 0;
    virtual QCoro::Task<bool> isPermissionPermanentlyDenied() = 0;
    virtual QCoro::Task<> openSettings() = 0;
    // Whether the system took the notification.
    virtual QCoro::Task<bool> show(QString title, QString body) = 0;
};

// The desktop's answers: a desktop asks no permission, so it is always had and never
// denied for good.
class NotificationService final : public AbstractNotificationService, private AnalyticsEventSender {
public:
    NotificationService(std::shared_ptr<Logger> logger, std::shared_ptr<AbstractAnalyticsManager> analytics,
                        std::shared_ptr<AbstractSystemNotifications> system);

    QCoro::Task<> initialize() override;
    QCoro::Task<bool> hasPermission() override;
    QCoro::Task<bool> requestPermission() override;
    QCoro::Task<bool> isPermissionPermanentlyDenied() override;
    QCoro::Task<> openSettings() override;
    QCoro::Task<bool> show(QString title, QString body) override;

protected:
    std::shared_ptr<AbstractAnalyticsManager> analyticsManager() const override { return analytics_; }

private:
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<AbstractAnalyticsManager> analytics_;
    std::shared_ptr<AbstractSystemNotifications> system_;
};

}  // namespace nimbra
