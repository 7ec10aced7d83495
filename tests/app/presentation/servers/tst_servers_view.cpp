/*
 * Drives the servers panel through real widgets on top of a manual scheduler and scripted doubles,
 * so every timer and delay step happens only when the test advances the clock. `open` builds a
 * bloc and an app context from the fixture's doubles, hosts the panel in a window and waits for
 * the bloc's first state. `settle` then moves time on and drains events and deferred deletes. The
 * tests cover the shared search filter across tabs, delay results arriving in batches, the sort
 * sheet, row selection, and how the panel follows an application state source.
 */
#include "core/event_bus/event_bus.h"
#include "core/localization/app_localization.h"
#include "core/logger/logger.h"
#include "features/servers/ping_cache.h"
#include "features/servers/servers_bloc.h"
#include "presentation/design_system/bottom_sheet.h"
#include "presentation/design_system/icon_button.h"
#include "presentation/design_system/list_row.h"
#include "presentation/design_system/motion.h"
#include "presentation/design_system/text_field.h"
#include "presentation/modules/servers/server_row_delegate.h"
#include "presentation/modules/servers/servers_controls.h"
#include "presentation/modules/servers/servers_list_model.h"
#include "presentation/modules/servers/servers_panel.h"
#include "presentation/modules/servers/servers_view.h"
#include "presentation/theme/theme_controller.h"
#include "preferences_fixture.h"
#include "servers_doubles.h"
#include "test_support.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

using namespace nimbra;
using namespace nimbra::servers_bloc;
using namespace std::chrono_literals;
using test::groupServer;
using test::linkServer;

namespace {

// The root view's controller as a screen follows it: a state the test sets and changes.
class FixtureAppState final : public AppStateSource {
public:
    // The panel reads `current` once when it opens and then listens to `changes`, which the test
    // emits by hand.
    const AppState &state() const override { return current; }
    Signal<AppState> &stateChanges() override { return changes; }
    void turnOffVpn() override {}

    AppState current;
    Signal<AppState> changes;
};

// Installs the manual scheduler as the UI scheduler and makes the theme current before any panel
// is built.
class ServersViewTest : public test::TempDirTest {
protected:
    ServersViewTest() {
        setUiScheduler(scheduler.get());
        theme.makeCurrent();
        window.resize(420, 760);
    }
    // The panel is deleted while the scheduler is still installed, so its teardown runs with the
    // same scheduler it was built with.
    ~ServersViewTest() override {
        delete panel;
        setUiScheduler(nullptr);
    }

    // Replaces the repository's servers, then builds the bloc starting from a disconnected status.
    // It waits until the bloc has left its initial state before settling, so the models are filled
    // before the test checks them.
    void open(QList<VpnConfiguration> servers) {
        repo->servers = std::move(servers);
        auto bloc = std::make_unique<ServersBloc>(
            ServersBloc::Dependencies{vpn, repo, subscription, prefs, bus, logger, analytics, scheduler, pingCache},
            ConnectionStatus::Disconnected);
        AppContext context;
        context.logger = logger;
        context.bus = bus;
        context.scheduler = scheduler;
        context.analytics = analytics;
        context.preferences = prefs;
        context.texts = texts;
        context.appState = appState;
        panel = new ServersPanel(std::move(bloc), context, true, &window);
        panel->resize(window.size());
        window.show();
        ASSERT_TRUE(test::spinUntil([&] { return !panel->bloc().state().isInitial(); }));
        settle();
    }
    // Advances the manual clock, runs ten rounds of event processing, and then deletes objects
    // queued for deferred deletion, such as closed sheets.
    void settle(Milliseconds time = 0ms) {
        scheduler->advance(time);
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // closed sheets
    }
    static QStringList titles(const ServersListModel *model) {
        QStringList out;
        for (const auto &row : model->rows()) out << row.configuration.user.title;
        return out;
    }
    // Clicks the heart of a visible row.
    void clickHeart(ServersPanel::Tab tab, int row) {
        QListView *view = panel->listView(tab);
        const QRect rect = view->visualRect(view->model()->index(row, 0));
        // `partsOf` gives the hit areas for a row's rect, and the click lands at the centre of the
        // heart area.
        const auto parts = ServerRowDelegate::partsOf(rect, false);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, parts.heart.center().toPoint());
    }

    // Members are initialized in declaration order, so the scheduler has to come first because the
    // theme, preferences and VPN double all take it. `temp` comes from the base fixture.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    ThemeController theme{*scheduler};
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    std::shared_ptr<test::ScriptedServersRepository> repo = std::make_shared<test::ScriptedServersRepository>();
    std::shared_ptr<test::PingVpnManager> vpn = std::make_shared<test::PingVpnManager>(scheduler);
    std::shared_ptr<test::FixedSubscriptionRepository> subscription = std::make_shared<test::FixedSubscriptionRepository>();
    std::shared_ptr<test::EventRecordingAnalytics> analytics = std::make_shared<test::EventRecordingAnalytics>();
    std::shared_ptr<PingCache> pingCache = std::make_shared<PingCache>();
    // No tables: every text is its key, which the checks below read.
    std::shared_ptr<AppLocalization> texts = std::make_shared<AppLocalization>(
        logger, AppLocalizationAssetLoader(logger, temp.path()), LocaleMemory{});
    // Stays null unless a test sets it before calling `open`.
    std::shared_ptr<AppStateSource> appState;  // none: the panel is told the state by the test
    QWidget window;
    ServersPanel *panel = nullptr;
};

TEST_F(ServersViewTest, SearchAndFavouritesShareTheFilterAndTheHeartUpdatesBothTabs) {
    open({linkServer("1", "Frankfurt DE"), linkServer("2", "Paris FR"), linkServer("3", "Berlin DE", "DE", {}, true)});
    // Berlin is the only favourite, which is marked by the last argument of its entry.
    EXPECT_EQ(titles(panel->model(ServersPanel::Tab::favorites)), QStringList{"Berlin DE"});

    panel->searchField()->setText(QStringLiteral("de"));
    settle();
    // The search "de" matches the upper-case "DE" in both German titles, so matching ignores case.
    EXPECT_EQ(titles(panel->model(ServersPanel::Tab::all)), (QStringList{"Frankfurt DE", "Berlin DE"}));

    // Row 0 of the filtered list is Frankfurt, so the heart makes it a second favourite.
    clickHeart(ServersPanel::Tab::all, 0);
    ASSERT_TRUE(test::spinUntil([&] { return panel->model(ServersPanel::Tab::favorites)->rowCount() == 2; }));
    EXPECT_EQ(titles(panel->model(ServersPanel::Tab::all)), (QStringList{"Frankfurt DE", "Berlin DE"}))
        << "the search result stays";
    EXPECT_EQ(panel->searchField()->text(), QString("de"));

    panel->setCurrentTab(ServersPanel::Tab::favorites);
    // The 400 ms let the tab switch finish before visibility is checked.
    settle(400ms);
    EXPECT_TRUE(panel->listView(ServersPanel::Tab::favorites)->isVisible());
    panel->searchField()->setText(QStringLiteral("paris"));
    settle();
    // The search text carries over to the favourites tab, and neither favourite matches "paris".
    EXPECT_EQ(panel->model(ServersPanel::Tab::favorites)->rowCount(), 0) << "Paris is no favourite";
    EXPECT_EQ(panel->emptyTitle(), QString("no_servers_found"));

    panel->setCurrentTab(ServersPanel::Tab::all);
    settle(400ms);
    EXPECT_EQ(titles(panel->model(ServersPanel::Tab::all)), QStringList{"Paris FR"});
    panel->searchField()->setText(QStringLiteral("nowhere"));
    settle();
    EXPECT_EQ(panel->emptyTitle(), QString("no_servers_found"));
    // Clearing the field brings back all three servers.
    panel->searchField()->setText(QString());
    settle();
    EXPECT_EQ(panel->model(ServersPanel::Tab::all)->rowCount(), 3);
}

TEST_F(ServersViewTest, PartialDelayResultsUpdateOnlyTheChangedRows) {
    QList<VpnConfiguration> servers;
    // Row i holds server "S" followed by i, so the reported names below map directly to rows 3, 4
    // and 17.
    for (int i = 0; i < 40; ++i) servers << linkServer(QString::number(i), QStringLiteral("S%1").arg(i));
    open(servers);
    ServersListModel *model = panel->model(ServersPanel::Tab::all);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);

    QTest::mouseClick(panel->testAllButton(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(panel->bloc().state().isPingLoading);
    EXPECT_TRUE(panel->testAllButton()->isSpinning());
    // Cleared so that only the changes caused by the delay report are counted.
    changes.clear();

    vpn->report({{"S3", {"120", "http"}}, {"S4", {"80", "http"}}, {"S17", {"900", "tcp"}}});
    // The bloc applies reported delays in batches, and 300 ms give it time to apply this one.
    settle(300ms);
    ASSERT_EQ(changes.size(), 2) << "S3 and S4 as one range, S17 alone";
    EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 3);
    EXPECT_EQ(changes[0][1].value<QModelIndex>().row(), 4);
    EXPECT_EQ(changes[1][0].value<QModelIndex>().row(), 17);
    EXPECT_EQ(changes[1][1].value<QModelIndex>().row(), 17);
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(model->data(model->index(17), ServersListModel::DelayRole).toString(), QString("900"));

    // A second tap cancels: the spinner stops and the delays stay.
    QTest::mouseClick(panel->testAllButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(panel->testAllButton()->isSpinning());
    EXPECT_EQ(model->data(model->index(3), ServersListModel::DelayRole).toString(), QString("120"));
    // Runs out the remaining scheduled work before the fixture is torn down.
    settle(1000ms);
}

TEST_F(ServersViewTest, TextTypedWhileDelaysArriveSurvivesTheirStateAndAFinishedTestStillDropsTheSearch) {
    QList<VpnConfiguration> servers;
    // With twelve servers, the search "S1" matches S1, S10 and S11.
    for (int i = 0; i < 12; ++i) servers << linkServer(QString::number(i), QStringLiteral("S%1").arg(i));
    open(servers);
    QTest::mouseClick(panel->testAllButton(), Qt::LeftButton);
    settle();
    ASSERT_TRUE(panel->bloc().state().isPingLoading);

    // A batch of delays is queued to be applied, then the user types: the batch's state
    // comes out while the search is still waiting its turn.
    vpn->report({{"S3", {"120", "http"}}});
    // The clock moves on by exactly one drain step with no event processing, so the batch's state
    // is still queued when the keys are typed.
    scheduler->advance(ServersBloc::kDrainInterval);
    QTest::keyClicks(panel->searchField()->lineEdit(), QStringLiteral("S1"));
    settle();
    EXPECT_EQ(panel->searchField()->text(), QStringLiteral("S1"));
    EXPECT_EQ(titles(panel->model(ServersPanel::Tab::all)), (QStringList{"S1", "S10", "S11"}));

    // The finished test drops the search it had applied, and the field follows.
    settle(vpn->pingDuration);
    ASSERT_FALSE(panel->bloc().state().isPingLoading);
    EXPECT_EQ(panel->searchField()->text(), QString());
    EXPECT_EQ(panel->model(ServersPanel::Tab::all)->rowCount(), 12);
}

TEST_F(ServersViewTest, SortSheetListsTheOptionsMarksTheCurrentAndAppliesTheChoice) {
    // The titles differ only in case and letter order, so sorting by name shows whether upper case
    // comes first.
    open({linkServer("1", "beta"), linkServer("2", "Alpha"), linkServer("3", "alpha")});
    QTest::mouseClick(panel->sortButton(), Qt::LeftButton);
    settle(400ms);
    auto *sheet = window.findChild<BottomSheet *>();
    ASSERT_NE(sheet, nullptr);
    QStringList options;
    // A row with an accessible description counts as the current option and is marked with " *".
    for (auto *row : sheet->findChildren<ListRow *>()) options << row->title() + (row->accessibleDescription().isEmpty() ? "" : " *");
    EXPECT_EQ(options, (QStringList{"sorting_by_ping", "sorting_by_name", "sorting_by_default *"}));

    auto *byName = sheet->findChild<ListRow *>(QStringLiteral("sort_by_name"));
    ASSERT_NE(byName, nullptr);
    QTest::mouseClick(byName, Qt::LeftButton);
    settle(400ms);
    // The choice reaches the bloc asynchronously, so the test spins until the state shows it.
    ASSERT_TRUE(test::spinUntil([&] { return panel->bloc().state().sortBy == ServerSortOption::byName; }));
    settle(400ms);
    EXPECT_EQ(window.findChild<BottomSheet *>(), nullptr) << "the sheet closed";
    // Plain, case-sensitive order: upper case first.
    EXPECT_EQ(titles(panel->model(ServersPanel::Tab::all)), (QStringList{"Alpha", "alpha", "beta"}));

    // Dismissing the sheet changes nothing.
    QTest::mouseClick(panel->sortButton(), Qt::LeftButton);
    settle(400ms);
    ASSERT_NE(window.findChild<BottomSheet *>(), nullptr);
    // Escape dismisses the sheet without picking an option.
    QTest::keyClick(window.findChild<BottomSheet *>(), Qt::Key_Escape);
    settle(400ms);
    EXPECT_EQ(panel->bloc().state().sortBy, ServerSortOption::byName);
}

TEST_F(ServersViewTest, RowTapSelectsAndReportsAndTheSelectedRowIsMarkedInBothTabs) {
    open({linkServer("1", "A", "DE", {}, true), linkServer("2", "B")});
    // With no state source in the context, the test passes the state to the panel directly.
    AppState app = AppState::initial(ThemeSelection{});
    app.selectedServer = repo->servers[0];
    panel->setAppState(app);
    // Server A is a favourite, so it is row 0 in both tabs, and both tabs must show it as
    // selected.
    for (auto tab : {ServersPanel::Tab::all, ServersPanel::Tab::favorites}) {
        EXPECT_TRUE(panel->model(tab)->data(panel->model(tab)->index(0), ServersListModel::SelectedRole).toBool());
    }
    QListView *view = panel->listView(ServersPanel::Tab::all);
    // Clicking the centre of row 1 selects server B, whose id "2" is then stored as the current
    // server.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(1, 0)).center());
    ASSERT_TRUE(test::spinUntil([&] { return test::await(prefs->currentServerId()) == QString("2"); }));
    EXPECT_EQ(analytics->events, QStringList{"serverSelectedFromSystemList ip=2"});
    // Either the bare string or a map with the flag opens favourites, while an empty variant does
    // not.
    EXPECT_TRUE(ServersView::opensFavorites(QStringLiteral("openFavorites")));
    EXPECT_TRUE(ServersView::opensFavorites(QVariantMap{{"openFavorites", true}}));
    EXPECT_FALSE(ServersView::opensFavorites(QVariant()));
}

TEST_F(ServersViewTest, AContextWithTheApplicationStateMarksItsServerFromTheStartAndFollowsIt) {
    const QList<VpnConfiguration> servers{linkServer("1", "A"), linkServer("2", "B")};
    auto app = std::make_shared<FixtureAppState>();
    // Server B is chosen before the panel exists, so the first check shows what the panel reads
    // from `state()` as it is built.
    app->current.selectedServer = servers[1];
    appState = app;
    open(servers);
    EXPECT_EQ(panel->model(ServersPanel::Tab::all)->selectedId(), servers[1].ip()) << "marked as the panel opens";

    AppState next = app->current;
    next.selectedServer = servers[0];
    app->changes.emit(next);
    EXPECT_EQ(panel->model(ServersPanel::Tab::all)->selectedId(), servers[0].ip());
    // The panel is the only listener. It is deleted here and the pointer set to null, so the
    // fixture's destructor does not delete it a second time.
    EXPECT_EQ(app->changes.listenerCount(), 1);
    delete panel;
    panel = nullptr;
    EXPECT_EQ(app->changes.listenerCount(), 0) << "a closed panel stops listening";
}

}  // namespace
