/*
 * Runs one delay test over the server list and streams its partial results into the rows. start
 * indexes rows and groups by tag, fixes the test order and installs a listener that queues partial
 * results on a shared deque. It also starts a timer that calls onDrainDue every kDrainInterval.
 * takeBatch empties that queue into a batch and the cache, and applyBatch writes a batch onto
 * rows. run awaits the full result, finish builds the final rows and the published map, and stop
 * or cancel detaches the listener and the timer.
 */
#include "features/servers/server_ping_session.h"

#include "features/servers/ping_cache.h"
#include "features/servers/server_list_operations.h"
#include "features/singbox/command_clients.h"
#include "features/vpn_connection/vpn_manager.h"

#include <QSet>

namespace nimbra {

using server_list::applyPing;
using server_list::groupMembersOf;
using server_list::tagOf;

namespace {

// The partial-results callback only queues, so results land in drain batches. It holds
// the queue weakly: the VPN manager may call it after the session is gone.
PartialPingListener queueingListener(std::weak_ptr<std::deque<std::pair<QString, PingResult>>> weakQueue) {
    return [weakQueue](const QMap<QString, PingResult> &partial) {
        auto queue = weakQueue.lock();
        if (!queue) return;
        for (auto it = partial.cbegin(); it != partial.cend(); ++it) {
            // A delay of "0" is never queued, so it cannot reach rows in the middle of a run.
            if (it.value().delay != QStringLiteral("0")) queue->emplace_back(it.key(), it.value());
        }
    };
}

void insertAll(QMap<QString, PingResult> &into, const QMap<QString, PingResult> &from) {
    for (auto it = from.cbegin(); it != from.cend(); ++it) into.insert(it.key(), it.value());
}

}  // namespace

ServerPingSession::ServerPingSession(Dependencies dependencies, bool favoritesOnly)
    : d_(std::move(dependencies)), favoritesOnly_(favoritesOnly) {}

ServerPingSession::~ServerPingSession() { stop(); }

void ServerPingSession::start(const QList<VpnConfiguration> &all, const QList<PingedVpnConfiguration> &servers,
                              const QList<PingedVpnConfiguration> &filtered, std::function<void()> onDrainDue) {
    // Maps each tag to its row index; a tag held by several rows keeps the last index.
    for (int i = 0; i < servers.size(); ++i) serverIndexByTag_.insert(tagOf(servers[i].configuration), i);
    for (int i = 0; i < filtered.size(); ++i) filteredIndexByTag_.insert(tagOf(filtered[i].configuration), i);
    for (const auto &server : all) {
        const QStringList members = groupMembersOf(server);
        if (members.isEmpty()) continue;
        const QString tag = tagOf(server);
        groupMembersByTag_.insert(tag, members);
        // A member named by several groups lists all of them, so one member result can update each
        // of those groups.
        for (const QString &member : members) groupsByMemberTag_[member].append(tag);
    }
    // A favourites-only test covers the favourites and their groups' members; either way, each
    // group comes right before its claimed members.
    ordered_ = server_list::orderedForGroupPing(favoritesOnly_ ? server_list::favoritesWithGroupMembers(all) : all);

    collecting_ = true;
    d_.vpnManager->setPartialPingListener(queueingListener(queue_));
    drainTimer_ = d_.scheduler->periodic(kDrainInterval, std::move(onDrainDue));
}

QCoro::Task<QMap<QString, PingResult>> ServerPingSession::run() const { return d_.vpnManager->getServersPing(ordered_); }

void ServerPingSession::stop() {
    // The guard lets the destructor run after stop or cancel without detaching a second time.
    if (!collecting_) return;
    collecting_ = false;
    d_.vpnManager->setPartialPingListener({});
    drainTimer_.cancel();
    // Queued results that were not yet drained are dropped.
    queue_->clear();
}

void ServerPingSession::cancel() {
    cancelled_ = true;
    stop();
}

QMap<QString, PingResult> ServerPingSession::takeBatch() {
    QMap<QString, PingResult> batch;
    while (!queue_->empty()) {
        auto [tag, result] = std::move(queue_->front());
        queue_->pop_front();
        batch.insert(tag, result);
        // runResults_ gathers every drained result of the run, so a group's fastest member is
        // judged over everything seen so far, not only this batch.
        runResults_.insert(tag, result);
    }
    if (batch.isEmpty()) return batch;
    QSet<QString> touchedGroups;
    for (auto it = batch.cbegin(); it != batch.cend(); ++it) {
        for (const QString &group : groupsByMemberTag_.value(it.key())) touchedGroups.insert(group);
    }
    for (const QString &group : touchedGroups) {
        const auto fastest = fastestMemberPing(groupMembersByTag_.value(group), runResults_);
        if (!fastest) continue;
        const auto current = runResults_.constFind(group);
        // A group's delay only improves during a run: members at 80 and 40 lift a group at 120 to
        // 40, but never make it slower.
        if (current == runResults_.cend() || pingDelaySortValue(fastest->delay) < pingDelaySortValue(current->delay)) {
            runResults_.insert(group, *fastest);
            batch.insert(group, *fastest);
        }
    }
    // Partial results, group values included, go into the shared cache as they are drained, not
    // only at finish.
    d_.pingCache->insert(batch);
    return batch;
}

bool ServerPingSession::applyBatch(const QMap<QString, PingResult> &batch, QList<PingedVpnConfiguration> &servers,
                                   QList<PingedVpnConfiguration> &filtered) const {
    bool changed = false;
    for (auto it = batch.cbegin(); it != batch.cend(); ++it) {
        const auto index = serverIndexByTag_.constFind(it.key());
        // Indices were taken at start; the size check skips any index past the current lists.
        if (index != serverIndexByTag_.cend() && *index < servers.size()) {
            applyPing(servers[*index], *it);
            // changed is true whenever a row in either list took a value.
            changed = true;
        }
        const auto shown = filteredIndexByTag_.constFind(it.key());
        if (shown != filteredIndexByTag_.cend() && *shown < filtered.size()) {
            applyPing(filtered[*shown], *it);
            changed = true;
        }
    }
    return changed;
}

ServerPingSession::Outcome ServerPingSession::finish(const QMap<QString, PingResult> &results,
                                                     const QList<PingedVpnConfiguration> &current) const {
    PingCache &cache = *d_.pingCache;
    QList<PingedVpnConfiguration> tested;
    tested.reserve(ordered_.size());
    Outcome outcome;
    for (const auto &server : ordered_) {
        const QString tag = tagOf(server);
        PingedVpnConfiguration row{server, std::nullopt, std::nullopt};
        const auto it = results.constFind(tag);
        if (it != results.cend()) {
            applyPing(row, *it);
            outcome.published.insert(tag, *it);
        } else {
            // A tested tag missing from results loses its cached delay, so its row keeps no
            // earlier value.
            cache.remove(tag);
        }
        tested.append(std::move(row));
    }
    cache.insert(outcome.published);

    QMap<QString, PingResult> groupPings;
    for (const auto &row : current) {
        const QStringList members = groupMembersOf(row.configuration);
        if (members.isEmpty()) continue;
        // Group delays are read from the cache after this run's results are inserted, so members
        // measured earlier also count.
        if (const auto fastest = fastestMemberPing(members, cache.results())) {
            groupPings.insert(tagOf(row.configuration), *fastest);
        }
    }
    insertAll(outcome.published, groupPings);
    cache.insert(groupPings);

    // A favourites-only run keeps the current rows and replaces only the tested ones, matched by
    // ip; a full run's rows are the tested list in test order.
    if (favoritesOnly_) {
        QHash<QString, qsizetype> testedById;
        for (qsizetype i = 0; i < tested.size(); ++i) testedById.insert(tested[i].configuration.ip(), i);
        outcome.rows = current;
        for (auto &row : outcome.rows) {
            const auto it = testedById.constFind(row.configuration.ip());
            if (it != testedById.cend()) row = tested[*it];
        }
    } else {
        outcome.rows = std::move(tested);
    }
    // Group delays are applied by tag last, overriding whatever the tested rows carried for group
    // tags.
    server_list::applyPingsByTag(outcome.rows, groupPings);
    return outcome;
}

}  // namespace nimbra
