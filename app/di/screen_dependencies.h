#pragma once

#include "di/service_registry.h"
#include "presentation/app/app_dependencies.h"

namespace nimbra {

// The screens' side of the composition root: the context and the controller factories,
// read from the registry once, so that no view reaches the registry itself. The registry
// holds the factories (registerControllerFactories) and the context's services.

AppContext appContextFrom(ServiceRegistry &registry);
ControllerFactories controllerFactoriesFrom(ServiceRegistry &registry);
AppDependencies appDependenciesFrom(ServiceRegistry &registry);

}  // namespace nimbra
