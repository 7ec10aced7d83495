#pragma once

#include "domain/vpn_configuration.h"
#include "domain/ping_result.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// The servers list's pure steps over its records: delays on rows, search, sort,
// favourites and the delay test's order. No event loop, no services: the controller,
// the views and the benchmarks share them.
namespace nimbra::server_list {

// The tag the core knows a server by: its first configuration's; empty without one.
QString tagOf(const VpnConfiguration &server);
// A group's member tags; empty for a plain server.
QStringList groupMembersOf(const VpnConfiguration &server);

// The rows of `servers`, each with the delay `pings` holds for its tag.
QList<PingedVpnConfiguration> withPings(const QList<VpnConfiguration> &servers, const QMap<QString, PingResult> &pings);
// The row takes the delay and method of `result`; none clears both.
void applyPing(PingedVpnConfiguration &row, const std::optional<PingResult> &result);
// Every row of the server `identifier` takes `result`.
void applyPingToServer(QList<PingedVpnConfiguration> &rows, const QString &identifier,
                       const std::optional<PingResult> &result);
// Every row whose tag has an entry in `pings` takes it.
void applyPingsByTag(QList<PingedVpnConfiguration> &rows, const QMap<QString, PingResult> &pings);
// Clears the delays a whole-list test measures again: every row's, or the favourites'.
void clearPings(QList<PingedVpnConfiguration> &rows, bool favoritesOnly);

// Search: rows whose lower-cased title, or lower-cased entry in `countryNames`, contains
// `query` (already trimmed and lower-cased).
QList<PingedVpnConfiguration> filterServers(const QList<PingedVpnConfiguration> &servers, const QString &query,
                                            const QMap<QString, QString> &countryNames);

// The delay order of a row: pingDelaySortValue's result, without a regular expression.
int delaySortValue(const std::optional<QString> &delay);
// Ascending by delay sort value; equal values keep their order.
QList<PingedVpnConfiguration> sortedByPing(const QList<PingedVpnConfiguration> &servers);

// Marks every row of the server `identifier` a favourite or not.
void setFavorite(QList<PingedVpnConfiguration> &rows, const QString &identifier, bool favorite);
// What a favourites-only delay test covers: the favourites in list order, then every
// server one of their groups names that is not a favourite itself.
QList<VpnConfiguration> favoritesWithGroupMembers(const QList<VpnConfiguration> &servers);

// The delay test's order: each group's members right behind it; a member belongs to
// the first group naming it, and a group is never a member.
QList<VpnConfiguration> orderedForGroupPing(const QList<VpnConfiguration> &servers);

// The position of the server `identifier`; -1 when absent.
qsizetype indexOfServer(const QList<PingedVpnConfiguration> &rows, const QString &identifier);
qsizetype indexOfServer(const QList<VpnConfiguration> &servers, const QString &identifier);

}  // namespace nimbra::server_list
