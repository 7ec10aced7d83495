#pragma once

#include "presentation/app/app_context.h"
#include "presentation/app/controller_factories.h"

#include <memory>

namespace nimbra {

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
};

}  // namespace nimbra
