#pragma once

#include "core/utils/subscription.h"

#include <memory>

namespace nimbra {

class AbstractNotificationService;
class AbstractWindowPresence;
class AppLocalization;
class EventBus;

// Tells the user with a system notification that the tunnel dropped without being asked
// to, while the window is out of sight (hidden or minimised); in sight, the window's own
// status says it.
class ConnectionDropNotifier {
public:
    ConnectionDropNotifier(EventBus &bus, std::shared_ptr<AbstractNotificationService> notifications,
                           std::shared_ptr<AppLocalization> texts, std::shared_ptr<AbstractWindowPresence> window);

private:
    Subscription dropped_;
};

}  // namespace nimbra
