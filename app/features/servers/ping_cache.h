#pragma once

#include "core/utils/signal.h"
#include "domain/ping_result.h"

#include <QMap>
#include <QString>

namespace nimbra {

// The last delay of every server tag tested in this process. One instance serves the
// home screen and every servers list (routed or docked), so a result outlives the
// controller that measured it and shows in every list that opens later.
class PingCache {
public:
    const QMap<QString, PingResult> &results() const { return results_; }

    void insert(const QString &tag, const PingResult &result) { results_.insert(tag, result); }
    void insert(const QMap<QString, PingResult> &results);
    void remove(const QString &tag) { results_.remove(tag); }

    // Delays measured elsewhere (the home screen): cached, then told to every open list.
    void mergeExternal(const QMap<QString, PingResult> &pings);
    Signal<QMap<QString, PingResult>> &externalPings() { return externalPings_; }

private:
    QMap<QString, PingResult> results_;
    Signal<QMap<QString, PingResult>> externalPings_;
};

}  // namespace nimbra
