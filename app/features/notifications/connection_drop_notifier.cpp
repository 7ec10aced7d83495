/*
 * Listens on the event bus for tunnel drops and, when the window is out of view, raises a
 * localised system notification that the handler does not wait for. The lambda holds the three
 * services by shared pointer, so they stay alive as long as the subscription kept in `dropped_`.
 */
#include "features/notifications/connection_drop_notifier.h"

#include "core/async/task_utils.h"
#include "core/event_bus/event_bus.h"
#include "core/localization/app_localization.h"
#include "domain/connection_events.h"
#include "features/notifications/notification_service.h"
#include "features/notifications/window_presence.h"

namespace nimbra {

namespace {

// The service logs a notification the system did not take; nothing else is to be done.
QCoro::Task<> showDetached(std::shared_ptr<AbstractNotificationService> notifications, QString title, QString body) {
    // The bool result (whether the system took the notification) is dropped here; only the wait
    // matters.
    auto showing = notifications->show(std::move(title), std::move(body));
    co_await std::move(showing);
}

}  // namespace

ConnectionDropNotifier::ConnectionDropNotifier(EventBus &bus, std::shared_ptr<AbstractNotificationService> notifications,
                                               std::shared_ptr<AppLocalization> texts,
                                               std::shared_ptr<AbstractWindowPresence> window) {
    dropped_ = bus.on<VpnConnectionDropped>([notifications, texts, window](const VpnConnectionDropped &) {
        // Nothing is shown while the window is in view, and the texts are looked up only when a
        // notification will go out.
        if (window->isInView()) return;
        // The task is handed to `spawn`, so the handler returns without awaiting the notification.
        spawn(showDetached(notifications, texts->tr(QStringLiteral("connection_dropped_notification_title")),
                           texts->tr(QStringLiteral("connection_dropped_notification_body"))));
    });
}

}  // namespace nimbra
