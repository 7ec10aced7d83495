/*
 * Adds and removes favourite server ids in a stored string list, each as one store update.
 */
#include "core/preferences/preferences.h"

#include "core/preferences/preference_storage.h"

namespace nimbra {

namespace K = PreferenceKeys;
using namespace preference_storage;

QCoro::Task<> Preferences::addFavoriteVpnConfig(QString serverId) {
    return store_->update([serverId](Json &map) {
        QStringList list = storedStringList(map, K::favoriteVpnConfigs);
        // An id already present is never added twice; a new one goes at the end.
        if (list.contains(serverId)) return;
        list.append(serverId);
        map[K::favoriteVpnConfigs] = toJsonArray(list);
    });
}

QCoro::Task<> Preferences::removeFavoriteVpnConfig(QString serverId) {
    return store_->update([serverId](Json &map) {
        QStringList list = storedStringList(map, K::favoriteVpnConfigs);
        // removeOne drops only the first match, and nothing is written if the id is absent.
        if (list.removeOne(serverId)) map[K::favoriteVpnConfigs] = toJsonArray(list);
    });
}

}  // namespace nimbra
