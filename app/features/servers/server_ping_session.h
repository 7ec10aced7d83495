#pragma once

#include "core/async/scheduler.h"
#include "domain/vpn_configuration.h"
#include "domain/ping_result.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <utility>

namespace nimbra {

class AbstractVpnManager;
class PingCache;

// One whole-list delay test: the servers in test order (each group's members right
// behind it), the core's partial results queued and handed out in batches, cancellation,
// and the final results merged into the shared cache.
class ServerPingSession {
public:
    // Partial results wait this long and land together: a list of thousands redraws once
    // per batch instead of once per server.
    static constexpr Milliseconds kDrainInterval{300};

    struct Dependencies {
        std::shared_ptr<AbstractVpnManager> vpnManager;
        std::shared_ptr<Scheduler> scheduler;
        std::shared_ptr<PingCache> pingCache;
    };

    // A favourites-only test covers the favourites and their groups' members.
    ServerPingSession(Dependencies dependencies, bool favoritesOnly);
    ~ServerPingSession();
    ServerPingSession(const ServerPingSession &) = delete;
    ServerPingSession &operator=(const ServerPingSession &) = delete;

    // Picks the servers to test from `all` and collects the core's partial results;
    // `onDrainDue` runs every kDrainInterval until stop(). Batches land on the rows of
    // `servers` and `filtered` as they are now.
    void start(const QList<VpnConfiguration> &all, const QList<PingedVpnConfiguration> &servers,
               const QList<PingedVpnConfiguration> &filtered, std::function<void()> onDrainDue);
    // The servers under test, in test order.
    const QList<VpnConfiguration> &servers() const { return ordered_; }
    // The test itself: the core's results by tag. The task holds nothing of the session.
    QCoro::Task<QMap<QString, PingResult>> run() const;

    // Ends the collecting: the core's callback goes, the timer stops, queued results are
    // dropped. A session that no longer collects leaves the callback to its successor.
    void stop();
    // Stops, and the run's results are to be ignored.
    void cancel();
    bool isCancelled() const { return cancelled_; }

    // The results queued since the last batch, plus each group a member made faster;
    // cached and kept for the run. Empty when nothing arrived.
    QMap<QString, PingResult> takeBatch();
    // Puts a batch on the rows the session started with; whether any row took a delay.
    bool applyBatch(const QMap<QString, PingResult> &batch, QList<PingedVpnConfiguration> &servers,
                    QList<PingedVpnConfiguration> &filtered) const;

    struct Outcome {
        QMap<QString, PingResult> published;  // the tested tags' results and the groups' delays
        QList<PingedVpnConfiguration> rows;   // the new list, in test order or in place
    };
    // The end of the run: the results are cached (a tested tag without one leaves the
    // cache) and each group of `current` takes its fastest member's delay. A whole-list
    // test lists the servers in test order; a favourites-only one replaces the tested rows
    // of `current` in place.
    Outcome finish(const QMap<QString, PingResult> &results, const QList<PingedVpnConfiguration> &current) const;

private:
    // Shared with the VPN manager's callback, which may outlive the session.
    using PartialQueue = std::deque<std::pair<QString, PingResult>>;

    Dependencies d_;
    bool favoritesOnly_;
    bool collecting_ = false;
    bool cancelled_ = false;
    QList<VpnConfiguration> ordered_;
    std::shared_ptr<PartialQueue> queue_ = std::make_shared<PartialQueue>();
    TimerHandle drainTimer_;
    QHash<QString, int> serverIndexByTag_;
    QHash<QString, int> filteredIndexByTag_;
    QHash<QString, QStringList> groupMembersByTag_;
    QHash<QString, QStringList> groupsByMemberTag_;
    QMap<QString, PingResult> runResults_;
};

}  // namespace nimbra
