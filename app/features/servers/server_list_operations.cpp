/*
 * Pure list transforms over server records, which are keyed two ways. Delays and group membership
 * use the core tag taken from each server's first configuration URL. Favourites and lookup use
 * ip(). Delays arrive as PingResult maps and land on rows through applyPing. Search, ping sort and
 * the group-aware test order read rows or plain configurations and return new lists, leaving their
 * inputs as they are.
 */
#include "features/servers/server_list_operations.h"

#include "core/utils/utils.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace nimbra::server_list {

QString tagOf(const VpnConfiguration &server) {
    const auto &configurations = server.user.configurations;
    // Every server without configurations shares the empty tag, so a delay stored under the empty
    // key reaches all of them.
    return configurations.isEmpty() ? QString() : Utils::extractTagFromUrl(configurations.first().url);
}

QStringList groupMembersOf(const VpnConfiguration &server) {
    const auto &configurations = server.user.configurations;
    return configurations.isEmpty() ? QStringList() : Utils::extractGroupMembers(configurations.first().url);
}

QList<PingedVpnConfiguration> withPings(const QList<VpnConfiguration> &servers, const QMap<QString, PingResult> &pings) {
    QList<PingedVpnConfiguration> rows;
    rows.reserve(servers.size());
    for (const auto &server : servers) {
        PingedVpnConfiguration row{server, std::nullopt, std::nullopt};
        const auto it = pings.constFind(tagOf(server));
        if (it != pings.cend()) applyPing(row, *it);
        rows.append(std::move(row));
    }
    return rows;
}

void applyPing(PingedVpnConfiguration &row, const std::optional<PingResult> &result) {
    if (result) {
        row.ping = result->delay;
        row.pingMethod = result->method;
    } else {
        row.ping.reset();
        row.pingMethod.reset();
    }
}

void applyPingToServer(QList<PingedVpnConfiguration> &rows, const QString &identifier,
                       const std::optional<PingResult> &result) {
    for (auto &row : rows) {
        // Matches on ip(), not on tag, so every row carrying the same identifier takes the result.
        if (row.configuration.ip() == identifier) applyPing(row, result);
    }
}

void applyPingsByTag(QList<PingedVpnConfiguration> &rows, const QMap<QString, PingResult> &pings) {
    for (auto &row : rows) {
        const auto it = pings.constFind(tagOf(row.configuration));
        if (it != pings.cend()) applyPing(row, *it);
    }
}

void clearPings(QList<PingedVpnConfiguration> &rows, bool favoritesOnly) {
    for (auto &row : rows) {
        // With favoritesOnly false every row is cleared; otherwise non-favourites keep their
        // delay.
        if (!favoritesOnly || row.configuration.user.isFavorite) applyPing(row, std::nullopt);
    }
}

QList<PingedVpnConfiguration> filterServers(const QList<PingedVpnConfiguration> &servers, const QString &query,
                                            const QMap<QString, QString> &countryNames) {
    QList<PingedVpnConfiguration> result;
    for (const auto &row : servers) {
        const auto &user = row.configuration.user;
        // The title is lower-cased but the query is not, so the caller must pass it lower-cased or
        // upper-case letters never match. The country lookup is keyed by user.ip and is skipped
        // when the map is empty.
        bool matches = user.title.toLower().contains(query);
        if (!matches && !countryNames.isEmpty()) {
            const auto name = countryNames.constFind(user.ip);
            matches = name != countryNames.cend() && name->toLower().contains(query);
        }
        if (matches) result.append(row);
    }
    return result;
}

int delaySortValue(const std::optional<QString> &delay) {
    // pingDelaySortValue without its regular expression: the first run of decimal digits,
    // 999999 for none, for 0, or for digits that are not ASCII or do not fit an int. A
    // whole-list sort reads 10,000 of these.
    if (!delay) return 999999;
    const QString &text = *delay;
    qsizetype i = 0;
    while (i < text.size() && !text[i].isDigit()) ++i;
    if (i == text.size()) return 999999;
    qint64 value = 0;
    for (; i < text.size() && text[i].isDigit(); ++i) {
        const char16_t c = text[i].unicode();
        // QChar::isDigit also accepts digits of other scripts; such a run gives 999999 rather than
        // a value.
        if (c < u'0' || c > u'9') return 999999;
        value = value * 10 + (c - u'0');
        // value is a qint64, so one more digit on a near-int-max value cannot overflow before this
        // check; "99999999999" gives 999999.
        if (value > std::numeric_limits<int>::max()) return 999999;
    }
    // A zero delay sorts with the missing ones, after every real delay.
    return value == 0 ? 999999 : static_cast<int>(value);
}

QList<PingedVpnConfiguration> sortedByPing(const QList<PingedVpnConfiguration> &servers) {
    // Keys are computed once and the rows are placed once: sorting the rows themselves
    // would move every field on each exchange.
    std::vector<std::pair<int, qsizetype>> keys;
    keys.reserve(servers.size());
    for (qsizetype i = 0; i < servers.size(); ++i) keys.emplace_back(delaySortValue(servers[i].ping), i);
    // Only the key is compared, and stable_sort keeps equal delays in list order, including every
    // 999999.
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<PingedVpnConfiguration> sorted;
    sorted.reserve(servers.size());
    for (const auto &key : keys) sorted.append(servers[key.second]);
    return sorted;
}

void setFavorite(QList<PingedVpnConfiguration> &rows, const QString &identifier, bool favorite) {
    for (auto &row : rows) {
        if (row.configuration.ip() == identifier) row.configuration.user.isFavorite = favorite;
    }
}

QList<VpnConfiguration> favoritesWithGroupMembers(const QList<VpnConfiguration> &servers) {
    QList<VpnConfiguration> covered;
    QSet<QString> favoriteTags;
    QStringList memberTags;
    for (const auto &server : servers) {
        if (!server.user.isFavorite) continue;
        covered.append(server);
        favoriteTags.insert(tagOf(server));
        memberTags += groupMembersOf(server);
    }
    // Members that are favourites are already in covered, so they are subtracted. A tag named by
    // two favourite groups enters the set once, but the second pass appends every server carrying
    // a wanted tag.
    QSet<QString> wanted(memberTags.cbegin(), memberTags.cend());
    wanted.subtract(favoriteTags);
    if (!wanted.isEmpty()) {
        for (const auto &server : servers) {
            if (wanted.contains(tagOf(server))) covered.append(server);
        }
    }
    return covered;
}

QList<VpnConfiguration> orderedForGroupPing(const QList<VpnConfiguration> &servers) {
    QHash<QString, qsizetype> indexByTag;
    QList<QStringList> members;
    members.reserve(servers.size());
    // The first server of each tag counts.
    for (qsizetype i = 0; i < servers.size(); ++i) {
        const QString tag = tagOf(servers[i]);
        if (!indexByTag.contains(tag)) indexByTag.insert(tag, i);
        members.append(groupMembersOf(servers[i]));
    }
    // A member is claimed only if it is no group itself and no earlier group claimed it; groups
    // are walked in list order, so the first naming group wins.
    std::vector<bool> claimed(servers.size(), false);
    QHash<qsizetype, QList<qsizetype>> claimedBy;
    bool any = false;
    for (qsizetype i = 0; i < servers.size(); ++i) {
        if (members[i].isEmpty()) continue;
        QList<qsizetype> own;
        for (const QString &member : members[i]) {
            const auto it = indexByTag.constFind(member);
            if (it == indexByTag.cend()) continue;
            const qsizetype index = *it;
            // index is the first server with that tag; later servers sharing the tag are never
            // claimed and stay in place.
            if (!members[index].isEmpty() || claimed[index]) continue;
            claimed[index] = true;
            own.append(index);
        }
        if (own.isEmpty()) continue;
        // Claimed members follow their group in list order, not in the order the group names them.
        std::sort(own.begin(), own.end());
        claimedBy.insert(i, own);
        any = true;
    }
    // When nothing is claimed, the input comes back unchanged.
    if (!any) return servers;
    QList<VpnConfiguration> ordered;
    ordered.reserve(servers.size());
    for (qsizetype i = 0; i < servers.size(); ++i) {
        // A claimed server is skipped at its own position and placed right after its group: [G(x),
        // a, x] becomes [G, x, a].
        if (claimed[i]) continue;
        ordered.append(servers[i]);
        for (qsizetype member : claimedBy.value(i)) ordered.append(servers[member]);
    }
    return ordered;
}

qsizetype indexOfServer(const QList<PingedVpnConfiguration> &rows, const QString &identifier) {
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // A linear scan; when identifiers repeat, the first match wins.
        if (rows[i].configuration.ip() == identifier) return i;
    }
    return -1;
}

qsizetype indexOfServer(const QList<VpnConfiguration> &servers, const QString &identifier) {
    for (qsizetype i = 0; i < servers.size(); ++i) {
        if (servers[i].ip() == identifier) return i;
    }
    return -1;
}

}  // namespace nimbra::server_list
