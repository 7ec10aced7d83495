#pragma once

#include "presentation/app/app_context.h"
#include "presentation/app/controller_factories.h"

#include <memory>

namespace nimbra {

class AbstractNotificationService;
class AbstractVpnManager;

// What the composition root hands the root view (di/screen_dependencies.h reads it from
// the registry once).
struct AppDependencies {
    // The screens' context; the root view adds the application's state from its own
    // controller before any screen opens.
    AppContext context;
    ControllerFactories controllers;
    // The close handling turns the tunnel off through it before the window goes.
    std::shared_ptr<AbstractVpnManager> vpnManager;
    // A drop of the tunnel while the window is out of sight is told through it; none
    // tells nothing.
    std::shared_ptr<AbstractNotificationService> notifications;
};

}  // namespace nimbra
