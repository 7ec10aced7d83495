#include "presentation/route/app_router.h"

#include "presentation/modules/servers/servers_view.h"

// The screens of the client by route name. Each screen module adds its row here.

namespace nimbra {

std::vector<RouteRow> AppRouter::defaultRouteTable() {
    std::vector<RouteRow> table;
    table.push_back({QStringLiteral("/servers"),
                     [](ServiceRegistry &r, const RouteSettings &s) -> QWidget * { return new ServersView(r, s); },
                     AnalyticsEventNames::navigationServersListScreenOpened, {}});
    return table;
}

}  // namespace nimbra
