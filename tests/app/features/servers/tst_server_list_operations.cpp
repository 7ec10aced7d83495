/*
 * Checks the server list helpers that order, filter and pick servers for ping runs and searches.
 * The tests cover sorting pinged rows by their delay text and pinging group members in a set
 * order. They also cover search by title or country name and choosing the servers for a favourites
 * test. Servers come from the linkServer and groupServer doubles. Each test compares the resulting
 * ip values or tags against a fixed expected order.
 */
#include "features/servers/server_list_operations.h"
#include "features/singbox/command_clients.h"
#include "servers_doubles.h"

#include <gtest/gtest.h>

using namespace nimbra;
using test::groupServer;
using test::linkServer;

namespace {

// Only "7" and the three spellings of 12 count as usable delays, so they sort first by value.
// "abc", "0" and a missing ping all count as unusable and fall to the end in their list order.
TEST(ServerListOperations, DelaySortTreatsUnitsAlikeAndUnusableLast) {
    const QList<std::pair<const char *, const char *>> rows{
        {"a", "abc"}, {"b", "12 ms"}, {"c", "0"}, {"d", "12ms"}, {"e", "7"}, {"f", nullptr}, {"g", "12"}};
    QList<PingedVpnConfiguration> list;
    for (const auto &[id, delay] : rows) {
        // Both optional fields start empty, and ping is set only for non-null delays, so row "f"
        // has no ping value at all.
        PingedVpnConfiguration row{linkServer(id, id), std::nullopt, std::nullopt};
        if (delay) row.ping = QString::fromLatin1(delay);
        list.append(row);
    }
    QStringList order;
    for (const auto &row : server_list::sortedByPing(list)) order << row.configuration.ip();
    // Equal values keep list order, so 12 ms, 12ms and 12 stay b, d, g.
    EXPECT_EQ(order, (QStringList{"e", "b", "d", "g", "a", "c", "f"}));
}

// The inputs include padded zeros, non-ASCII digits, a number too large for int, text around
// digits and an empty string, so both functions must agree on these edge cases too.
TEST(ServerListOperations, FastDelaySortValueAgreesWithTheSharedHelper) {
    for (const char *text : {"12ms", "12", "12 ms", "0", "000", "---", "", "abc", "ms 85", "1.5s", "007", "99999999999",
                             "٣٤ ms", "2147483647", "x1y2"}) {
        const QString delay = QString::fromUtf8(text);
        EXPECT_EQ(server_list::delaySortValue(delay), pingDelaySortValue(delay)) << text;
    }
    EXPECT_EQ(server_list::delaySortValue(std::nullopt), 999999);
}

// Auto lists B, A and Missing: its members follow it in list index order (A, then B), and the
// unknown tag is dropped. Second then adds only C, since B is already placed and Auto is a group.
TEST(ServerListOperations, GroupMembersAreTestedOnceRightBehindTheirFirstGroup) {
    const QList<VpnConfiguration> servers{
        linkServer("1", "A"), groupServer("2", "Auto", {"B", "A", "Missing"}), linkServer("3", "B"),
        linkServer("4", "C"), groupServer("5", "Second", {"B", "C", "Auto"}), linkServer("6", "D")};
    QStringList tags;
    for (const auto &server : server_list::orderedForGroupPing(servers)) tags << server_list::tagOf(server);
    // A and B go with Auto (sorted by index), C with Second; a group is never a member.
    EXPECT_EQ(tags, (QStringList{"Auto", "A", "B", "Second", "C", "D"}));

    // A group whose only member is unknown adds nothing, so the input comes back unchanged.
    const QList<VpnConfiguration> plain{linkServer("1", "A"), groupServer("2", "Empty", {"X"}), linkServer("3", "B")};
    EXPECT_EQ(server_list::orderedForGroupPing(plain), plain);
}

TEST(ServerListOperations, SearchMatchesTitleOrCountryNameInAnyCase) {
    const QList<PingedVpnConfiguration> rows{{linkServer("1", "Frankfurt DE"), {}, {}},
                                             {linkServer("2", "Paris"), {}, {}},
                                             {linkServer("3", "Amsterdam"), {}, {}}};
    // Returns the ip values of the matching rows; names maps an ip to a country name that is
    // searched as well as the title.
    auto found = [&](const QString &query, const QMap<QString, QString> &names = {}) {
        QStringList out;
        for (const auto &row : server_list::filterServers(rows, query, names)) out << row.configuration.ip();
        return out;
    };
    EXPECT_EQ(found("de"), (QStringList{"1"}));
    // "fr" finds Frankfurt by its title and Paris only through the "France" entry in the names
    // map.
    EXPECT_EQ(found("fr", {{"2", "France"}}), (QStringList{"1", "2"}));
    EXPECT_EQ(found("nether", {{"3", "Netherlands"}}), (QStringList{"3"}));
    EXPECT_TRUE(found("zz").isEmpty());
}

TEST(ServerListOperations, FavouritesTestCoversEachFavouriteThenTheOtherMembersOfTheirGroupsOnce) {
    struct Case {
        const char *name;
        QList<VpnConfiguration> servers;
        QStringList tags;
    };
    // The last argument of linkServer and groupServer marks the server as a favourite. Favourites
    // come first in list order, then the other members of favourite groups, each server once.
    const QList<Case> cases{
        {"no favourites", {linkServer("1", "A"), groupServer("2", "G", {"A"})}, {}},
        {"plain favourites only", {linkServer("1", "A", "DE", {}, true), linkServer("2", "B")}, {"A"}},
        {"members follow the favourites in list order",
         {linkServer("1", "A"), groupServer("2", "G", {"B", "A"}, true), linkServer("3", "B"),
          linkServer("4", "C", "DE", {}, true)},
         {"G", "C", "A", "B"}},
        {"a favourite member and a member of two groups come once",
         {linkServer("1", "A", "DE", {}, true), groupServer("2", "G", {"A", "B"}, true),
          groupServer("3", "H", {"B", "Missing"}, true), linkServer("4", "B")},
         {"A", "G", "H", "B"}},
    };
    for (const auto &c : cases) {
        QStringList tags;
        for (const auto &server : server_list::favoritesWithGroupMembers(c.servers)) tags << server_list::tagOf(server);
        EXPECT_EQ(tags, c.tags) << c.name;
    }
}

}  // namespace
