#pragma once

#include "presentation/app/app_context.h"
#include "presentation/app/controller_factories.h"
#include "presentation/route/app_router.h"

#include <vector>

namespace nimbra {

// The client's screens by route name: each row makes its screen's controller and hands it,
// with the context, to the view.
std::vector<RouteRow> routeTable(const AppContext &context, const ControllerFactories &controllers);

}  // namespace nimbra
