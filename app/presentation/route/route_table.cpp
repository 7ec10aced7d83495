#include "presentation/route/app_router.h"

// The screens of the client by route name. Each screen module adds its row here.

namespace nimbra {

std::vector<RouteRow> AppRouter::defaultRouteTable() {
    std::vector<RouteRow> table;
    return table;
}

}  // namespace nimbra
