/*
 * Builds the default route table: splash, code entry, activation, servers and home. Splash,
 * servers and home carry a navigation event; code entry and activation carry none. No row sets
 * event parameters, so their events go out with empty parameters.
 */
#include "presentation/route/app_router.h"

#include "presentation/modules/activation/activation_view.h"
#include "presentation/modules/code_entry/code_entry_view.h"
#include "presentation/modules/splash/splash_view.h"

#include "presentation/modules/home/home_view.h"
#include "presentation/modules/servers/servers_view.h"

// The screens of the client by route name. Each screen module adds its row here.

namespace nimbra {

std::vector<RouteRow> AppRouter::defaultRouteTable() {
    // generateRoute takes the first row whose name matches, so for a repeated name only the
    // earlier row is ever used.
    std::vector<RouteRow> table;
    table.push_back({QStringLiteral("/splash"),
                     [](ServiceRegistry &r, const RouteSettings &s) -> QWidget * { return new SplashView(r, s); },
                     AnalyticsEventNames::navigationSplashScreenOpened, {}});
    // std::nullopt here means opening code entry sends no analytics event.
    table.push_back({QStringLiteral("/code_entry"),
                     [](ServiceRegistry &r, const RouteSettings &s) -> QWidget * { return new CodeEntryView(r, s); },
                     std::nullopt, {}});
    table.push_back({QStringLiteral("/activation"),
                     [](ServiceRegistry &r, const RouteSettings &s) -> QWidget * { return new ActivationView(r, s); },
                     std::nullopt, {}});
    table.push_back({QStringLiteral("/servers"),
                     [](ServiceRegistry &r, const RouteSettings &s) -> QWidget * { return new ServersView(r, s); },
                     AnalyticsEventNames::navigationServersListScreenOpened, {}});
    table.push_back({QStringLiteral("/home"),
                     [](ServiceRegistry &r, const RouteSettings &s) -> QWidget * { return new HomeView(r, s); },
                     AnalyticsEventNames::navigationHomeScreenScreenOpened, {}});
    return table;
}

}  // namespace nimbra
