#pragma once

#include "core/managers/analytics_event_names.h"
#include "presentation/route/route_settings.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nimbra {

class AbstractAnalyticsManager;

// A page of the navigator: the screen and the settings it was opened with. Its transitions
// fade for 300 ms each way.
struct FadePageRouteBuilder {
    static constexpr int kTransitionMs = 300;
    QWidget *page = nullptr;
    RouteSettings settings;
};

// One row of the route table: the name, how to build its screen (its controller and
// context already bound), and the analytics event sent before it is built (none for some
// screens).
struct RouteRow {
    QString name;
    std::function<QWidget *(const RouteSettings &)> build;
    std::optional<AnalyticsEventNames> event;
    // The event's parameters from the route's arguments, when it has any.
    std::function<AnalyticsParams(const RouteSettings &)> eventParams;
};

// Turns a route name into a page: builds the screen, sends its navigation event and wraps
// it in a fading page route. Names are compared exactly; an unknown name gives none.
class AppRouter {
public:
    // The client's own rows come from routeTable() (presentation/app/route_table.h).
    AppRouter(std::shared_ptr<AbstractAnalyticsManager> analytics, std::vector<RouteRow> table);

    std::optional<FadePageRouteBuilder> generateRoute(const RouteSettings &settings);
    bool hasRoute(const QString &name) const;

private:
    std::shared_ptr<AbstractAnalyticsManager> analytics_;
    std::vector<RouteRow> table_;
};

}  // namespace nimbra
