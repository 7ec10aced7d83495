/*
 * Adapts the platform notification facility to the service's contract: each call awaits the
 * facility and turns its exceptions into a log line and a fallback value. Every coroutine copies
 * the logger and facility pointers into locals before its first suspension, so those objects stay
 * alive until it resumes. Permission is never asked of the desktop; `requestPermission` instead
 * records an analytics event and then checks that the facility answers at all.
 */
#include "features/notifications/notification_service.h"

#include "core/logger/logger.h"
#include "features/notifications/system_notifications.h"

namespace nimbra {

NotificationService::NotificationService(std::shared_ptr<Logger> logger, std::shared_ptr<AbstractAnalyticsManager> analytics,
                                         std::shared_ptr<AbstractSystemNotifications> system)
    : logger_(std::move(logger)), analytics_(std::move(analytics)), system_(std::move(system)) {}

QCoro::Task<> NotificationService::initialize() {
    // Copies: the service may be a factory's, gone before the facility answers.
    const auto system = system_;
    // The logger is copied for the same reason, since it is used after the await.
    const auto logger = logger_;
    try {
        co_await system->initialize();
        logger->debug(QStringLiteral("Notifications initialized"));
    } catch (const std::exception &) {
        // The client runs on without notifications.
        logger->warning(QStringLiteral("Failed to initialize notifications"), describeException(std::current_exception()));
    }
}

// Always true, because no facility is consulted.
QCoro::Task<bool> NotificationService::hasPermission() { co_return true; }

QCoro::Task<bool> NotificationService::requestPermission() {
    const auto system = system_;
    const auto logger = logger_;
    // Sent before the facility is asked, so the request is counted even when it fails.
    sendAnalyticsEvent(AnalyticsEventNames::notificationsPermissionRequested);
    try {
        co_await system->requestPermission();
        co_return true;
    } catch (const SystemNotificationError &) {
        logger->error(QStringLiteral("PlatformException during requesting notification permission"),
                      describeException(std::current_exception()));
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Exception during requesting notification permission"),
                      describeException(std::current_exception()));
    }
    // Reached only after one of the exceptions above; a facility that answers gives true.
    co_return false;
}

// Always false, because no facility is consulted.
QCoro::Task<bool> NotificationService::isPermissionPermanentlyDenied() { co_return false; }

QCoro::Task<> NotificationService::openSettings() {
    const auto system = system_;
    const auto logger = logger_;
    try {
        // A refusal is only logged: the caller gets no sign that no settings window opened.
        co_await system->openSettings();
    } catch (const SystemNotificationError &) {
        logger->error(QStringLiteral("PlatformException during opening app settings"),
                      describeException(std::current_exception()));
    } catch (const std::exception &) {
        logger->error(QStringLiteral("Exception during opening app settings"), describeException(std::current_exception()));
    }
}

QCoro::Task<bool> NotificationService::show(QString title, QString body) {
    const auto system = system_;
    const auto logger = logger_;
    try {
        co_await system->show(std::move(title), std::move(body));
        co_return true;
    } catch (const std::exception &) {
        logger->warning(QStringLiteral("Failed to show a notification"), describeException(std::current_exception()));
    }
    co_return false;
}

}  // namespace nimbra
