/*
 * Looks up route rows by exact name; the first matching row sends its optional analytics event and
 * builds the page, and an unknown name yields none.
 */
#include "presentation/route/app_router.h"

#include "core/async/task_utils.h"
#include "core/managers/analytics_manager.h"

namespace nimbra {

AppRouter::AppRouter(std::shared_ptr<AbstractAnalyticsManager> analytics, std::vector<RouteRow> table)
    : analytics_(std::move(analytics)), table_(std::move(table)) {}

bool AppRouter::hasRoute(const QString &name) const {
    for (const RouteRow &row : table_)
        if (row.name == name) return true;
    return false;
}

std::optional<FadePageRouteBuilder> AppRouter::generateRoute(const RouteSettings &settings) {
    for (const RouteRow &row : table_) {
        if (row.name != settings.name) continue;
        if (row.event && analytics_) {
            const AnalyticsParams params = row.eventParams ? row.eventParams(settings) : AnalyticsParams();
            // The event task goes to spawn rather than being awaited here; with no analytics
            // manager nothing is sent.
            spawn(analytics_->sendEvent(*row.event, params));
        }
        return FadePageRouteBuilder{row.build(settings), settings};
    }
    return std::nullopt;
}

}  // namespace nimbra
