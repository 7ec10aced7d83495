/*
 * Drives ServersBloc through its events against scripted doubles and a manual scheduler, then
 * checks its state, side effects, bus events, preferences and analytics. The fixture wires one
 * shared set of doubles into every bloc it builds. It records bus events, side effects and
 * observer errors into its own fields, and it waits until the bloc leaves its initial state before
 * returning it. Time moves only when a test calls advance, so the 300 ms batch drain and the fake
 * ping durations run in fixed steps. settle then pumps the event loop so that queued work lands
 * before the assertions.
 */
#include "core/async/scheduler.h"
#include "core/bloc/bloc_observer.h"
#include "core/event_bus/event_bus.h"
#include "domain/connection_events.h"
#include "domain/server_events.h"
#include "features/servers/servers_events.h"
#include "core/logger/logger.h"
#include "core/platform/platform_channel.h"
#include "core/preferences/preferences.h"
#include "features/servers/ping_cache.h"
#include "features/servers/servers_bloc.h"
#include "features/singbox/command_clients.h"
#include "preferences_fixture.h"
#include "servers_doubles.h"
#include "test_support.h"

using namespace nimbra;
using namespace nimbra::servers_bloc;
using namespace std::chrono_literals;
using test::groupServer;
using test::linkServer;

namespace {

// Builds a PingResult from a delay and a method, both taken as Latin-1 text; the method defaults
// to http, so ping("40") and ping("40", "http") compare equal.
PingResult ping(const char *delay, const char *method = "http") {
    return PingResult{QString::fromLatin1(delay), QString::fromLatin1(method)};
}

// Collects, as text, every exception the bloc reports through the global observer hook, so tests
// can tell errors that reach the hook apart from those the bloc handles itself.
class RecordingObserver final : public BlocObserver {
public:
    QStringList errors;
    void onError(const BlocBase &, std::exception_ptr error) override { errors << describeException(error); }
};

class ServersBlocTest : public test::TempDirTest {
protected:
    // Installs the recording observer and subscribes to four bus events before any bloc exists, so
    // events fired while a bloc starts are captured too; the Subscription handles are kept in subs
    // for the whole test.
    void SetUp() override {
        BlocObserver::setGlobal(observer);
        subs.push_back(bus->on<OnServersPingUpdated>(
            [this](const OnServersPingUpdated &event) { pingUpdates.append(event.pings); }));
        subs.push_back(bus->on<OnCurrentServerUpdated>([this](const OnCurrentServerUpdated &event) {
            // A null server is recorded as an empty string, so a cleared selection still counts as
            // one update.
            currentUpdates << (event.server ? event.server->ip() : QString());
        }));
        subs.push_back(bus->on<UpdateUserInfoOnServerSelection>(
            [this](const UpdateUserInfoOnServerSelection &) { ++userInfoUpdates; }));
        subs.push_back(bus->on<OnSubscriptionDataRefreshed>([this](const OnSubscriptionDataRefreshed &) { ++refreshedEvents; }));
    }
    void TearDown() override {
        // Clears the global hook so that a later test's bloc does not report into this fixture's
        // observer.
        BlocObserver::setGlobal(nullptr);
    }

    // Every bloc shares the fixture's doubles, ping cache and bus, so tests with two blocs see one
    // cache. Side effects from every bloc built in a test land in the single effects vector.
    // spinUntil waits for the first non-initial state, when the initial load is done, and
    // processEvents then flushes whatever was queued behind it.
    std::unique_ptr<ServersBloc> makeBloc(ConnectionStatus status = ConnectionStatus::Disconnected) {
        auto bloc = std::make_unique<ServersBloc>(
            ServersBloc::Dependencies{vpn, repo, subscription, prefs, bus, logger, analytics, scheduler, pingCache},
            status);
        effectSubs.push_back(bloc->sideEffects().listen([this](const ServersSideEffect &e) { effects.push_back(e); }));
        EXPECT_TRUE(test::spinUntil([&] { return !bloc->state().isInitial(); }));
        test::processEvents();
        return bloc;
    }
    // Lets queued events, bus deliveries and preference writes finish.
    void settle() {
        // Twenty passes is a fixed bound, not a wait on a condition, and work that needs the
        // scheduler to advance stays pending.
        for (int i = 0; i < 20; ++i) test::processEvents();
    }
    // Moves manual time, then settles so that callbacks fired by the timers can post and finish
    // their follow-up work.
    void advance(Milliseconds by) {
        scheduler->advance(by);
        settle();
    }
    // Returns the row's ping, which is nullopt for a row without a delay, or the text <missing>
    // when no row has that ip, so an absent row never passes as an empty delay.
    static std::optional<QString> delayOf(const QList<PingedVpnConfiguration> &rows, const QString &id) {
        for (const auto &row : rows)
            if (row.configuration.ip() == id) return row.ping;
        return QStringLiteral("<missing>");
    }
    // Row ips in list order, used to compare orderings.
    static QStringList ids(const QList<PingedVpnConfiguration> &rows) {
        QStringList out;
        for (const auto &row : rows) out << row.configuration.ip();
        return out;
    }

    // ManualScheduler fires timers only when advance is called; prefs and vpn take the same
    // scheduler, so their delayed work moves in step with the bloc's drain timer.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    // temp comes from TempDirTest, so each test's preferences live in their own directory.
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    std::shared_ptr<test::ScriptedServersRepository> repo = std::make_shared<test::ScriptedServersRepository>();
    std::shared_ptr<test::PingVpnManager> vpn = std::make_shared<test::PingVpnManager>(scheduler);
    std::shared_ptr<test::FixedSubscriptionRepository> subscription = std::make_shared<test::FixedSubscriptionRepository>();
    std::shared_ptr<test::EventRecordingAnalytics> analytics = std::make_shared<test::EventRecordingAnalytics>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<PingCache> pingCache = std::make_shared<PingCache>();
    std::vector<Subscription> subs;
    std::vector<Subscription> effectSubs;
    std::vector<ServersSideEffect> effects;
    QList<QMap<QString, PingResult>> pingUpdates;
    QStringList currentUpdates;
    int userInfoUpdates = 0;
    int refreshedEvents = 0;
};

// Cached delays merged before the bloc starts and a stored byPing sort are applied on the initial
// load: B at 40 comes first, C at 900 next, and A, with no delay, last.
TEST_F(ServersBlocTest, StartShowsCachedDelaysAndTheStoredPingSort) {
    repo->servers = {linkServer("1", "A"), linkServer("2", "B"), linkServer("3", "C")};
    pingCache->mergeExternal({{"B", ping("40")}, {"C", ping("900")}});
    test::await(prefs->setServerSort(ServerSortOption::byPing));
    auto bloc = makeBloc();
    const auto &state = bloc->state();
    EXPECT_EQ(state.sortBy, ServerSortOption::byPing);
    EXPECT_EQ(ids(state.servers), (QStringList{"2", "3", "1"}));
    EXPECT_EQ(state.servers, state.filteredServers);
    EXPECT_EQ(state.servers[0].ping, QString("40"));
    EXPECT_FALSE(state.isLoading);
}

// Whole-list test: results from vpn->report are queued and applied every 300 ms, a group's delay
// follows its fastest member, and the final results map replaces everything when the fake 3000 ms
// test ends.
TEST_F(ServersBlocTest, WholeListAppliesPartialResultsInBatchesWithGroupsAndThenTheFinalMap) {
    repo->servers = {linkServer("a", "A"), linkServer("b", "B"), groupServer("g", "G", {"A", "B", "C"}),
                     linkServer("c", "C"), linkServer("d", "D")};
    pingCache->mergeExternal({{"D", ping("55")}});
    vpn->pingDuration = 3000ms;
    auto bloc = makeBloc();
    int emits = 0;
    // Counts emitted states so the test can show that one drain produces exactly one state.
    auto counting = bloc->stateChanges().listen([&](const ServersState &) { ++emits; });

    bloc->add(UpdatePingTappedEvent{false});
    settle();
    EXPECT_TRUE(bloc->state().isPingLoading);
    EXPECT_EQ(delayOf(bloc->state().servers, "d"), std::nullopt) << "a new test clears the old delays";
    ASSERT_EQ(vpn->testedTags.size(), 1);
    // The group tag leads and its members follow, so the tested list runs G, A, B, C, D rather
    // than the server order a, b, g, c, d.
    EXPECT_EQ(vpn->testedTags[0], (QStringList{"G", "A", "B", "C", "D"}));
    EXPECT_EQ(analytics->events, (QStringList{"pingReloadTapped"}));

    // D's 0 is dropped rather than queued; B's tcp 120 beats A's 340, so G takes 120 along with
    // B's method.
    vpn->report({{"A", ping("340")}, {"B", ping("120", "tcp")}, {"D", ping("0")}});
    settle();
    EXPECT_EQ(delayOf(bloc->state().servers, "a"), std::nullopt) << "results wait for the 300 ms drain";
    const int before = emits;
    advance(300ms);
    EXPECT_EQ(emits, before + 1) << "one batch, one state";
    EXPECT_EQ(delayOf(bloc->state().servers, "a"), QString("340"));
    EXPECT_EQ(delayOf(bloc->state().servers, "d"), std::nullopt) << "a 0 is never queued";
    ASSERT_FALSE(pingUpdates.isEmpty());
    EXPECT_EQ(pingUpdates.last().value("G"), ping("120", "tcp"));
    EXPECT_EQ(delayOf(bloc->state().servers, "g"), QString("120"));

    // C at 90 by icmp is faster than G's 120, so G moves to 90 and carries the icmp method.
    vpn->report({{"C", ping("90", "icmp")}});
    advance(300ms);
    EXPECT_EQ(pingUpdates.last().value("G"), ping("90", "icmp"));
    EXPECT_EQ(delayOf(bloc->state().servers, "g"), QString("90"));

    // A at 150 is slower than G's current 90, so the map published for this drain leaves G out.
    vpn->report({{"A", ping("150")}});
    advance(300ms);
    EXPECT_FALSE(pingUpdates.last().contains("G")) << "a slower member changes nothing";
    EXPECT_EQ(delayOf(bloc->state().servers, "g"), QString("90"));
    const int quietEmits = emits;
    advance(300ms);
    EXPECT_EQ(emits, quietEmits) << "an empty queue emits nothing";

    // The final map replaces the partial results: G becomes 95, the fastest of 150, 110 and 95,
    // although 90 was shown before, and D, missing from this map, loses its cached delay.
    vpn->results = {{"A", ping("150")}, {"B", ping("110", "tcp")}, {"C", ping("95")}};
    // Together with the four 300 ms steps this reaches the 3000 ms ping duration, so the test
    // finishes here.
    advance(1800ms);
    const auto &state = bloc->state();
    EXPECT_FALSE(state.isPingLoading);
    EXPECT_EQ(ids(state.servers), (QStringList{"g", "a", "b", "c", "d"})) << "the list takes the test order";
    EXPECT_EQ(delayOf(state.servers, "g"), QString("95")) << "the group's delay comes from the final results";
    EXPECT_EQ(delayOf(state.servers, "d"), std::nullopt);
    EXPECT_FALSE(pingCache->results().contains("D")) << "an untested-now tag leaves the cache";
    EXPECT_EQ(pingUpdates.last().value("G"), ping("95"));
    EXPECT_FALSE(vpn->listener) << "the callback is removed";
    const int afterEmits = emits;
    advance(900ms);
    EXPECT_EQ(emits, afterEmits) << "the drain timer stopped";
}

// Cancelling stops the spinner and removes the listener at once but keeps the 80 already applied;
// results delivered when the fake test would have ended change nothing and raise no error.
TEST_F(ServersBlocTest, CancelKeepsArrivedDelaysAndIgnoresTheLateResult) {
    repo->servers = {linkServer("a", "A"), linkServer("b", "B")};
    auto bloc = makeBloc();
    bloc->add(UpdatePingTappedEvent{false});
    settle();
    vpn->report({{"A", ping("80")}});
    advance(300ms);
    bloc->add(CancelPingTappedEvent{});
    settle();
    EXPECT_FALSE(bloc->state().isPingLoading) << "the spinner stops at once";
    EXPECT_EQ(delayOf(bloc->state().servers, "a"), QString("80"));
    EXPECT_FALSE(vpn->listener);

    const ServersState cancelled = bloc->state();
    vpn->results = {{"A", ping("10")}, {"B", ping("20")}};
    advance(1000ms);
    EXPECT_EQ(bloc->state(), cancelled);
    EXPECT_TRUE(observer->errors.isEmpty()) << observer->errors.join('\n').toStdString();

    bloc->add(CancelPingTappedEvent{});  // without a running test: nothing
    settle();
    EXPECT_EQ(bloc->state(), cancelled);
}

// Only favourite a and favourite group g are tested, which pulls in B as a member of g although b
// is no favourite; c keeps its cached 70 while a's old 500 is cleared.
TEST_F(ServersBlocTest, FavouritesOnlyTestsFavouritesAndTheirGroupsMembersAndKeepsOtherRows) {
    repo->servers = {linkServer("a", "A", "DE", {}, true), linkServer("b", "B"), linkServer("c", "C"),
                     groupServer("g", "G", {"B", "A"}, true)};
    pingCache->mergeExternal({{"C", ping("70")}, {"A", ping("500")}});
    auto bloc = makeBloc();
    bloc->add(UpdatePingTappedEvent{true});
    settle();
    EXPECT_EQ(delayOf(bloc->state().servers, "c"), QString("70")) << "non-favourites keep their delay";
    EXPECT_EQ(delayOf(bloc->state().servers, "a"), std::nullopt);
    ASSERT_EQ(vpn->testedTags.size(), 1);
    EXPECT_EQ(vpn->testedTags[0], (QStringList{"G", "A", "B"}));

    vpn->results = {{"A", ping("60")}, {"B", ping("30")}};
    advance(1000ms);
    const auto &state = bloc->state();
    EXPECT_EQ(ids(state.servers), (QStringList{"a", "b", "c", "g"})) << "rows replaced in place";
    EXPECT_EQ(delayOf(state.servers, "a"), QString("60"));
    EXPECT_EQ(delayOf(state.servers, "b"), QString("30"));
    EXPECT_EQ(delayOf(state.servers, "c"), QString("70"));
    // g gets 30, the faster of its members B at 30 and A at 60.
    EXPECT_EQ(delayOf(state.servers, "g"), QString("30"));
}

// A thrown ping failure goes to the observer hook, and the spinner and the listener are still
// cleared afterwards.
TEST_F(ServersBlocTest, FailingWholeListTestReachesTheErrorHookAndStopsTheSpinner) {
    repo->servers = {linkServer("a", "A")};
    vpn->pingFailure = Error(QStringLiteral("core gone"));
    auto bloc = makeBloc();
    bloc->add(UpdatePingTappedEvent{false});
    settle();
    advance(1000ms);
    EXPECT_EQ(observer->errors, (QStringList{"core gone"}));
    EXPECT_FALSE(bloc->state().isPingLoading);
    EXPECT_FALSE(vpn->listener);
}

// Single test of a group: progress steps arrive 100 ms apart and each updates the row and
// publishes a map for G, and the resolution's results go into the cache for the group and its
// members.
TEST_F(ServersBlocTest, SingleTestOfAGroupShowsProgressThenTheResultAndIgnoresDuplicates) {
    repo->servers = {linkServer("a", "A"), linkServer("b", "B"), groupServer("g", "G", {"A", "B"})};
    // This cached 999 is cleared as soon as the test starts, as checked below.
    pingCache->mergeExternal({{"G", ping("999")}});
    vpn->progress = {{100ms, {{"A", ping("300")}}}, {100ms, {{"B", ping("120", "tcp")}}}};
    vpn->resolution = ServerPingResolution{{{"A", ping("300")}, {"B", ping("120", "tcp")}}, ping("120", "tcp")};
    auto bloc = makeBloc();
    const PingedVpnConfiguration group = bloc->state().servers[2];

    bloc->add(PingSingleServerEvent{group, PingTapSource::list});
    // A second tap on the same row from another source, while the first test runs, starts no
    // second test.
    bloc->add(PingSingleServerEvent{group, PingTapSource::favorites});
    settle();
    EXPECT_EQ(bloc->state().pingingServerIps, QSet<QString>{"g"});
    EXPECT_EQ(delayOf(bloc->state().servers, "g"), std::nullopt);
    EXPECT_EQ(vpn->testedTags.size(), 1) << "the second tap is a duplicate";

    advance(100ms);
    EXPECT_EQ(delayOf(bloc->state().servers, "g"), QString("300"));
    EXPECT_EQ(pingUpdates.last(), (QMap<QString, PingResult>{{"G", ping("300")}}));
    advance(100ms);
    EXPECT_EQ(delayOf(bloc->state().filteredServers, "g"), QString("120"));

    advance(1000ms);
    EXPECT_TRUE(bloc->state().pingingServerIps.isEmpty());
    EXPECT_EQ(pingCache->results().value("G"), ping("120", "tcp"));
    EXPECT_EQ(pingCache->results().value("A"), ping("300"));

    // A test without a result clears the row and the cache entry; a failing one only the spinner.
    vpn->progress.clear();
    // An empty ServerPingResolution carries no result, so the tested row and its cache entry are
    // both cleared.
    vpn->resolution = ServerPingResolution();
    bloc->add(PingSingleServerEvent{bloc->state().servers[0], PingTapSource::list});
    settle();
    advance(1000ms);
    EXPECT_EQ(delayOf(bloc->state().servers, "a"), std::nullopt);
    EXPECT_FALSE(pingCache->results().contains("A"));

    // A thrown resolve failure is logged with the row's ip and clears only the spinner.
    vpn->resolveFailure = Error(QStringLiteral("refused"));
    bloc->add(PingSingleServerEvent{bloc->state().servers[1], PingTapSource::list});
    settle();
    advance(1000ms);
    EXPECT_TRUE(bloc->state().pingingServerIps.isEmpty());
    bool loggedFailure = false;
    for (const auto &record : logger->history()) loggedFailure |= record.message == "Failed to ping server b";
    EXPECT_TRUE(loggedFailure);
}

// Toggling a favourite while a search is active updates the row in both lists without re-filtering
// or dropping the delay, and writes the id to preferences and analytics.
TEST_F(ServersBlocTest, FavouriteWhileSearchingKeepsTheResultAndUpdatesTheHeart) {
    repo->servers = {linkServer("1", "Frankfurt DE"), linkServer("2", "Paris FR"), linkServer("3", "Berlin DE")};
    pingCache->mergeExternal({{"Berlin DE", ping("45")}});
    auto bloc = makeBloc();
    // The query is trimmed and lowercased to de, which matches Frankfurt DE and Berlin DE but not
    // Paris FR.
    bloc->add(SearchTextChangedEvent{QStringLiteral("  De "), {}});
    settle();
    EXPECT_TRUE(bloc->state().isSearchActive);
    EXPECT_EQ(bloc->state().searchQuery, QString("de"));
    EXPECT_EQ(ids(bloc->state().filteredServers), (QStringList{"1", "3"}));

    bloc->add(ToggleFavoriteServerEvent{bloc->state().filteredServers[1]});
    // The favourite write is asynchronous, so the test waits on the state instead of a fixed
    // number of settle passes.
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().servers[2].configuration.user.isFavorite; }));
    const auto &state = bloc->state();
    EXPECT_EQ(ids(state.filteredServers), (QStringList{"1", "3"}));
    EXPECT_TRUE(state.filteredServers[1].configuration.user.isFavorite);
    EXPECT_EQ(state.filteredServers[1].ping, QString("45")) << "the delay stays";
    EXPECT_TRUE(state.servers[2].configuration.user.isFavorite);
    EXPECT_EQ(test::await(prefs->getFavoriteVpnConfigs()), QStringList{"3"});
    EXPECT_EQ(analytics->events, (QStringList{"serverAddedToFavorite id=3"}));

    bloc->add(ToggleFavoriteServerEvent{state.servers[2]});
    // A row that is not in the list is toggled as well; the stored favourites still end up empty
    // and the last analytics event is the removal of 3.
    bloc->add(ToggleFavoriteServerEvent{PingedVpnConfiguration{linkServer("9", "Gone"), {}, {}}});
    ASSERT_TRUE(test::spinUntil([&] { return !bloc->state().servers[2].configuration.user.isFavorite; }));
    settle();
    EXPECT_FALSE(bloc->state().servers[2].configuration.user.isFavorite);
    EXPECT_TRUE(test::await(prefs->getFavoriteVpnConfigs()).isEmpty());
    EXPECT_EQ(analytics->events.last(), QString("serverRemovedFromFavorite id=3"));

    // A query of only spaces trims to empty, which ends the search and makes the filtered list
    // equal the full list again.
    bloc->add(SearchTextChangedEvent{QStringLiteral("   "), {}});
    settle();
    EXPECT_FALSE(bloc->state().isSearchActive);
    EXPECT_EQ(bloc->state().filteredServers, bloc->state().servers);
}

// Sort by ping reorders both lists: delays 20, 100 and 300 give 2, 3, 1, and the search de keeps 2
// and 1 in that order; byDefault restores repository order while the search stays.
TEST_F(ServersBlocTest, SortByPingSortsBothListsAndDefaultRestoresListOrderKeepingTheSearch) {
    repo->servers = {linkServer("1", "Alpha DE"), linkServer("2", "Beta DE"), linkServer("3", "Gamma FR")};
    pingCache->mergeExternal({{"Alpha DE", ping("300")}, {"Beta DE", ping("20")}, {"Gamma FR", ping("100")}});
    auto bloc = makeBloc();
    bloc->add(SearchTextChangedEvent{QStringLiteral("de"), {}});
    bloc->add(ServerSortChangedEvent{ServerSortOption::byPing});
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().sortBy == ServerSortOption::byPing; }));
    EXPECT_EQ(ids(bloc->state().servers), (QStringList{"2", "3", "1"}));
    EXPECT_EQ(ids(bloc->state().filteredServers), (QStringList{"2", "1"}));
    EXPECT_EQ(test::await(prefs->getServerSort()), ServerSortOption::byPing);

    bloc->add(ServerSortChangedEvent{ServerSortOption::byDefault});
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().sortBy == ServerSortOption::byDefault; }));
    EXPECT_EQ(ids(bloc->state().servers), (QStringList{"1", "2", "3"}));
    EXPECT_EQ(ids(bloc->state().filteredServers), (QStringList{"1", "2"}));
    EXPECT_EQ(bloc->state().sortBy, ServerSortOption::byDefault);
}

// Selecting another server while connected stores it, fires the current-server and user-info
// events and restarts the VPN once. Reselecting the same server does not restart. A selection
// during a whole-list test only shows a message. A disconnected selection is stored without a
// restart.
TEST_F(ServersBlocTest, SelectingWhileConnectedRestartsOnceButNotDuringAWholeListTest) {
    repo->servers = {linkServer("1", "A"), linkServer("2", "B")};
    auto bloc = makeBloc(ConnectionStatus::Connected);
    // The first argument is the previously selected id and the last one is the chosen
    // configuration, here server 2.
    bloc->add(ServerSelectedEvent{QStringLiteral("1"), ConnectionStatus::Connected, repo->servers[1]});
    ASSERT_TRUE(test::spinUntil([&] { return userInfoUpdates == 1; }));
    EXPECT_EQ(vpn->restarts, 1);
    EXPECT_EQ(userInfoUpdates, 1);
    EXPECT_EQ(currentUpdates, QStringList{"2"});
    EXPECT_EQ(test::await(prefs->currentServerId()), QString("2"));

    bloc->add(ServerSelectedEvent{QStringLiteral("2"), ConnectionStatus::Connected, repo->servers[1]});
    ASSERT_TRUE(test::spinUntil([&] { return currentUpdates.size() == 2; }));
    settle();
    EXPECT_EQ(vpn->restarts, 1) << "the same server does not restart";

    bloc->add(UpdatePingTappedEvent{false});
    settle();
    bloc->add(ServerSelectedEvent{QStringLiteral("2"), ConnectionStatus::Connected, repo->servers[0]});
    // While a whole-list test runs, the connected selection is turned down with a
    // ShowPingInProgressMessage effect and the stored id stays 2.
    ASSERT_TRUE(test::spinUntil([&] { return !effects.empty(); }));
    EXPECT_EQ(vpn->restarts, 1);
    ASSERT_FALSE(effects.empty());
    EXPECT_TRUE(std::holds_alternative<ShowPingInProgressMessage>(effects.back()));
    EXPECT_EQ(test::await(prefs->currentServerId()), QString("2"));

    // Even with the whole-list test still running, a disconnected selection is stored.
    bloc->add(ServerSelectedEvent{QStringLiteral("2"), ConnectionStatus::Disconnected, repo->servers[0]});
    ASSERT_TRUE(test::spinUntil([&] { return currentUpdates.size() == 3; }));
    settle();
    EXPECT_EQ(vpn->restarts, 1) << "disconnected: stored only";
    EXPECT_EQ(test::await(prefs->currentServerId()), QString("1"));
    advance(1000ms);  // lets the running test end, so nothing is left suspended
    EXPECT_FALSE(bloc->state().isPingLoading);
}

// A refresh while connected fetches through the VPN manager rather than the repository, passes the
// body and its three headers to the repository, and selects the first new server because the body
// changed.
TEST_F(ServersBlocTest, RefreshWhileConnectedFetchesThroughTheTunnelAndSelectsTheFirstServer) {
    repo->servers = {linkServer("1", "A"), linkServer("2", "B")};
    repo->refreshed = QList<VpnConfiguration>{linkServer("3", "C"), linkServer("4", "D")};
    test::await(prefs->setCurrentServerId(QStringLiteral("2")));
    vpn->fetched = FetchedUrl{QStringLiteral("body"),
                              {{"ping-url", "https://probe.example"},
                               {"X-Server-Descriptions", "desc"},
                               {"subscription-userinfo", "upload=1"}},
                              200};
    auto bloc = makeBloc(ConnectionStatus::Connected);
    bloc->add(RefreshSubscriptionEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return !currentUpdates.isEmpty(); }));
    settle();

    EXPECT_EQ(vpn->fetchedUrl, QString("https://sub.example/u/secret"));
    EXPECT_EQ(vpn->fetchedHeaders, (QMap<QString, QString>{{"User-Agent", "Nimbra/1.0/Windows"}}));
    ASSERT_EQ(repo->updates.size(), 1);
    EXPECT_EQ(repo->updates[0].pingUrl, QString("https://probe.example"));
    EXPECT_EQ(repo->updates[0].descriptions, QString("desc"));
    EXPECT_EQ(repo->updates[0].userinfo, QString("upload=1"));
    EXPECT_EQ(repo->forcedFetches, 0);
    EXPECT_EQ(ids(bloc->state().servers), (QStringList{"3", "4"}));
    EXPECT_FALSE(bloc->state().isLoading);
    EXPECT_EQ(refreshedEvents, 1);
    EXPECT_EQ(test::await(prefs->currentServerId()), QString("3"));
    EXPECT_EQ(currentUpdates, QStringList{"3"});
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ShowSubscriptionRefreshedMessage>(effects[0]));

    // The same body again: the selection stays.
    repo->hashAfterRefresh = repo->bodyHash;
    // With the hash unchanged, the refresh keeps the stored selection 4 and fires no
    // current-server event.
    test::await(prefs->setCurrentServerId(QStringLiteral("4")));
    bloc->add(RefreshSubscriptionEvent{});
    ASSERT_TRUE(test::spinUntil([&] { return refreshedEvents == 2; }));
    settle();
    EXPECT_EQ(test::await(prefs->currentServerId()), QString("4"));
    EXPECT_EQ(currentUpdates.size(), 1);
}

// A failing tunnelled response and every repository failure kind end in one
// ShowSubscriptionRefreshError effect with the list kept; only some errors carry a code, and only
// the uncategorised one reaches the observer hook.
TEST_F(ServersBlocTest, RefreshFailuresShowTheErrorWithTheirCodeAndKeepTheList) {
    repo->servers = {linkServer("1", "A")};
    // The tunnelled fetch answers 503 with an empty body.
    vpn->fetched = FetchedUrl{QString(), {}, 503};
    auto connected = makeBloc(ConnectionStatus::Connected);
    connected->add(RefreshSubscriptionEvent{});
    settle();
    ASSERT_EQ(effects.size(), 1u);
    EXPECT_EQ(std::get<ShowSubscriptionRefreshError>(effects[0]).code, 503);
    EXPECT_FALSE(connected->state().isLoading);
    // The connected bloc is dropped before the cases, so each case runs with a freshly built
    // disconnected bloc.
    connected.reset();

    // code is the code expected on the effect, and hooked says whether the error must also reach
    // the observer.
    struct Case {
        const char *name;
        std::exception_ptr error;
        std::optional<int> code;
        bool hooked;
    };
    // An HTTP status error gives its status and a platform error gives a code only when its code
    // text is numeric, 42 but not DENIED; timeout and certificate errors carry none.
    const QList<Case> cases{
        {"http", std::make_exception_ptr(Error::fromHttpStatus(502, QStringLiteral("status"))), 502, false},
        {"timeout", std::make_exception_ptr(Error(QStringLiteral("timeout"), ErrorCode::timeout)), std::nullopt, false},
        {"certificate", std::make_exception_ptr(Error(QStringLiteral("tls"), ErrorCode::badCertificate)), std::nullopt,
         false},
        {"host code", std::make_exception_ptr(PlatformChannelError(QStringLiteral("42"), QStringLiteral("host"))), 42,
         false},
        {"host text", std::make_exception_ptr(PlatformChannelError(QStringLiteral("DENIED"), QStringLiteral("host"))),
         std::nullopt, false},
        {"other", std::make_exception_ptr(Error(QStringLiteral("parser broke"))), std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        effects.clear();
        observer->errors.clear();
        repo->refreshFailure = c.error;
        // makeBloc defaults to disconnected, so the refresh goes to the repository, which throws
        // this case's refreshFailure.
        auto bloc = makeBloc();
        bloc->add(RefreshSubscriptionEvent{});
        settle();
        ASSERT_EQ(effects.size(), 1u);
        EXPECT_EQ(std::get<ShowSubscriptionRefreshError>(effects[0]).code, c.code);
        EXPECT_EQ(ids(bloc->state().servers), QStringList{"1"});
        EXPECT_FALSE(bloc->state().isLoading);
        EXPECT_EQ(observer->errors.size(), c.hooked ? 1 : 0);
    }
}

// Delays merged into the shared ping cache from outside reach every live bloc except one running a
// whole-list test; a destroyed bloc no longer reacts, and its unfinished test ends without
// touching the remaining bloc.
TEST_F(ServersBlocTest, ExternalDelaysReachEveryLiveListButNotDuringAWholeListTest) {
    repo->servers = {linkServer("1", "A"), linkServer("2", "B")};
    auto first = makeBloc();
    auto second = makeBloc();
    pingCache->mergeExternal({{"A", ping("33")}});
    settle();
    EXPECT_EQ(delayOf(first->state().servers, "1"), QString("33"));
    EXPECT_EQ(delayOf(second->state().filteredServers, "1"), QString("33"));

    second->add(UpdatePingTappedEvent{false});
    settle();
    pingCache->mergeExternal({{"B", ping("44")}});
    settle();
    EXPECT_EQ(delayOf(first->state().servers, "2"), QString("44"));
    // second is mid-test and cleared its rows when the test began, so it does not take B's 44.
    EXPECT_EQ(delayOf(second->state().servers, "2"), std::nullopt);

    second.reset();  // a closed list is left alone
    pingCache->mergeExternal({{"B", ping("45")}});
    settle();
    EXPECT_EQ(delayOf(first->state().servers, "2"), QString("45"));
    EXPECT_EQ(pingCache->results().value("B"), ping("45"));
    advance(1000ms);  // the closed list's test ends without touching anything
    EXPECT_EQ(delayOf(first->state().servers, "2"), QString("45"));
}

// An OnServersUpdated bus event reloads the list from the repository, and VpnStateChanged switches
// the bloc to connected, so the next refresh goes through the tunnel: one update and no forced
// fetch.
TEST_F(ServersBlocTest, ServersUpdatedReloadsAndVpnStateIsFollowed) {
    repo->servers = {linkServer("1", "A")};
    auto bloc = makeBloc();
    repo->servers.append(linkServer("2", "B"));
    bus->fire(OnServersUpdated());
    ASSERT_TRUE(test::spinUntil([&] { return bloc->state().servers.size() == 2 && !bloc->state().isInitial(); }));

    // Connected now: a refresh goes through the tunnel.
    bus->fire(VpnStateChanged(ConnectionStatus::Connected));
    settle();
    vpn->fetched = FetchedUrl{QStringLiteral("body"), {}, 200};
    bloc->add(RefreshSubscriptionEvent{});
    settle();
    EXPECT_EQ(repo->updates.size(), 1);
    EXPECT_EQ(repo->forcedFetches, 0);
}

}  // namespace
