// Routes by name: the table decides what opens, pages fade in and leave the stack as
// the navigation says, and screens find their navigator.
#include "core/managers/analytics_manager.h"
#include "presentation/app/route_names.h"
#include "presentation/route/app_navigator.h"
#include "test_support.h"

#include <QLabel>

using namespace nimbra;

namespace {

// Keeps every event name in the order it was sent; the coroutine finishes at once and the params
// are dropped, so the checks compare names only.
class RecordingAnalytics final : public AbstractAnalyticsManager {
public:
    QList<AnalyticsEventNames> events;
    QCoro::Task<> sendEvent(AnalyticsEventNames name, AnalyticsParams) override {
        events.append(name);
        co_return;
    }
};

// Three routes share one builder, which counts each page it builds through `built` and returns a
// label whose object name is the route name and whose text is the name, a colon and the arguments.
// The activation row has no analytics event, so opening it records nothing.
std::vector<RouteRow> table(int *built) {
    const auto page = [built](const RouteSettings &s) -> QWidget * {
        ++*built;
        auto *label = new QLabel(s.name + QLatin1Char(':') + s.arguments.toString());
        label->setObjectName(s.name);
        return label;
    };
    return {
        {routes::kSplash, page, AnalyticsEventNames::navigationSplashScreenOpened, {}},
        {routes::kHome, page, AnalyticsEventNames::navigationHomeScreenScreenOpened, {}},
        {routes::kActivation, page, std::nullopt, {}},
    };
}

}  // namespace

TEST(AppNavigator, OpensRoutesByExactNameAndFadesThemIn) {
    int built = 0;
    auto analytics = std::make_shared<RecordingAnalytics>();
    auto router = std::make_shared<AppRouter>(analytics, table(&built));
    AppNavigator navigator(router);
    navigator.resize(400, 300);

    EXPECT_TRUE(navigator.pushNamed(routes::kSplash));
    EXPECT_FALSE(navigator.pushNamed(QStringLiteral("/Home"))) << "names are case-sensitive";
    // A misspelt name fails as well, and neither failed push changes the stack.
    EXPECT_FALSE(navigator.pushNamed(QStringLiteral("/hmoe")));
    EXPECT_EQ(navigator.routeNames(), QStringList{routes::kSplash});

    // Replacement swaps the splash entry for activation, so the stack still holds one name, and
    // the argument "CODE" shows up in the label's text.
    EXPECT_TRUE(navigator.pushReplacementNamed(routes::kActivation, QStringLiteral("CODE")));
    EXPECT_TRUE(navigator.isAnimating());
    auto *effect = navigator.currentPage()->graphicsEffect();
    ASSERT_NE(effect, nullptr) << "the new page fades in";
    EXPECT_EQ(qobject_cast<QLabel *>(navigator.currentPage())->text(), QStringLiteral("/activation:CODE"));
    EXPECT_EQ(navigator.routeNames(), QStringList{routes::kActivation});

    EXPECT_TRUE(navigator.pushNamed(routes::kHome));
    QWidget *firstHome = navigator.currentPage();
    // Pushing the same route again builds a second page rather than reusing the first.
    EXPECT_TRUE(navigator.pushNamed(routes::kHome));
    EXPECT_NE(navigator.currentPage(), firstHome) << "a new page for each push";
    EXPECT_EQ(navigator.routeNames().size(), 3);

    // Pages built so far: splash, activation, home, home, splash, which makes five. Four events
    // are expected because the activation opening records none.
    EXPECT_TRUE(navigator.pushNamedAndRemoveAll(routes::kSplash));
    EXPECT_EQ(navigator.routeNames(), QStringList{routes::kSplash});
    EXPECT_FALSE(navigator.canPop());
    // Event processing runs before the counts are read, so any work the navigator queued has
    // finished.
    test::processEvents();
    EXPECT_EQ(built, 5);
    test::processEvents();
    EXPECT_EQ(analytics->events,
              (QList<AnalyticsEventNames>{AnalyticsEventNames::navigationSplashScreenOpened,
                                          AnalyticsEventNames::navigationHomeScreenScreenOpened,
                                          AnalyticsEventNames::navigationHomeScreenScreenOpened,
                                          AnalyticsEventNames::navigationSplashScreenOpened}));

    // Ending the transition at once takes the fade effect off the page.
    navigator.finishTransition();
    EXPECT_FALSE(navigator.isAnimating());
    EXPECT_EQ(navigator.currentPage()->graphicsEffect(), nullptr);
    // From a page inside the stack, `of` finds the navigator that holds it.
    EXPECT_EQ(AppNavigator::of(navigator.currentPage()), &navigator);
}

TEST(AppNavigator, PopReturnsToThePageBelowAndDeletesTheOneThatLeft) {
    int built = 0;
    // With no analytics manager, routes still open and nothing is recorded.
    auto router = std::make_shared<AppRouter>(nullptr, table(&built));
    AppNavigator navigator(router);
    navigator.pushNamed(routes::kHome);
    QWidget *home = navigator.currentPage();
    navigator.pushNamed(routes::kActivation);
    QPointer<QWidget> leaving = navigator.currentPage();
    navigator.pop();
    EXPECT_EQ(navigator.currentPage(), home);
    // The page that left is removed with deferred deletion, so posted deletes are flushed before
    // the guarded pointer is read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(leaving.isNull()) << "a page that left the stack is deleted";
    // A pop with a single page on the stack leaves that page in place.
    navigator.pop();
    EXPECT_EQ(navigator.currentPage(), home) << "the last page stays";
}
