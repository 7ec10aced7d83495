/*
 * Stores delays in the shared map. mergeExternal caches before it emits, so listeners reading
 * results() see the new delays, and an empty map emits nothing.
 */
#include "features/servers/ping_cache.h"

namespace nimbra {

void PingCache::insert(const QMap<QString, PingResult> &results) {
    for (auto it = results.cbegin(); it != results.cend(); ++it) results_.insert(it.key(), it.value());
}

void PingCache::mergeExternal(const QMap<QString, PingResult> &pings) {
    if (pings.isEmpty()) return;
    insert(pings);
    externalPings_.emit(pings);
}

}  // namespace nimbra
