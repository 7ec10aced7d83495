/*
 * Builds the rows the router opens screens from; each row pairs a route name with a builder
 * lambda, an optional analytics event reported on opening, and a last member left empty. Each
 * builder captures the context and its controller factory by value, so the table stays usable
 * after the arguments go. On every open, a builder calls create() for a fresh controller and
 * passes it, with the context, to a newly allocated view.
 */
#include "presentation/app/route_table.h"

#include "presentation/app/route_names.h"
#include "presentation/modules/activation/activation_view.h"
#include "presentation/modules/code_entry/code_entry_view.h"
#include "presentation/modules/feedback/feedback_view.h"
#include "presentation/modules/home/home_view.h"
#include "presentation/modules/servers/servers_panel.h"
#include "presentation/modules/servers/servers_view.h"
#include "presentation/modules/splash/splash_view.h"
#include "presentation/modules/splash/url_launcher.h"

namespace nimbra {

std::vector<RouteRow> routeTable(const AppContext &context, const ControllerFactories &controllers) {
    std::vector<RouteRow> table;
    table.push_back({routes::kSplash,
                     [context, splash = controllers.splash](const RouteSettings &) -> QWidget * {
                         return new SplashView(splash.create(), context);
                     },
                     AnalyticsEventNames::navigationSplashScreenOpened, {}});
    table.push_back({routes::kCodeEntry,
                     [context, codeEntry = controllers.codeEntry](const RouteSettings &) -> QWidget * {
                         // The code-entry controller gets CodeEntryView::clipboardText as the
                         // function it reads the clipboard with. Code entry and activation report
                         // no analytics event.
                         return new CodeEntryView(codeEntry.create(&CodeEntryView::clipboardText), context);
                     },
                     std::nullopt, {}});
    table.push_back({routes::kActivation,
                     [context, activation = controllers.activation](const RouteSettings &s) -> QWidget * {
                         // The activation code comes from the route arguments; with none, an empty
                         // QString is passed, e.g. opening kActivation with arguments "ABC" calls
                         // create("ABC").
                         const QString code = s.arguments.isValid() ? s.arguments.toString() : QString();
                         return new ActivationView(activation.create(code), context);
                     },
                     std::nullopt, {}});
    table.push_back({routes::kServers,
                     [context, servers = controllers.servers](const RouteSettings &s) -> QWidget * {
                         // Servers is the only view that is also handed the RouteSettings.
                         return new ServersView(servers.create(), context, s);
                     },
                     AnalyticsEventNames::navigationServersListScreenOpened, {}});
    table.push_back({routes::kHome,
                     [context, home = controllers.home, servers = controllers.servers](const RouteSettings &) -> QWidget * {
                         HomeView::Hooks hooks;
                         // Built when the window first gets wide enough to dock it.
                         hooks.makeDockedList = [context, servers](QWidget *parent) -> QWidget * {
                             return new ServersPanel(servers.create(), context, false, parent);
                         };
                         return new HomeView(home.create(), context, std::move(hooks));
                     },
                     AnalyticsEventNames::navigationHomeScreenScreenOpened, {}});
    table.push_back({routes::kFeedback,
                     [context, feedback = controllers.feedback](const RouteSettings &) -> QWidget * {
                         // The feedback controller gets UrlLauncher::open to open links with.
                         return new FeedbackView(feedback.create(&UrlLauncher::open), context);
                     },
                     AnalyticsEventNames::navigationFeedbackScreenOpened, {}});
    return table;
}

}  // namespace nimbra
