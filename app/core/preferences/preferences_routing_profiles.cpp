/*
 * Reads and replaces the stored list of routing profiles, each a JSON object kept as stored; the
 * setter builds a JSON array from the vector and writes it under one key in a single store update.
 */
#include "core/preferences/preferences.h"

#include "core/preferences/preference_storage.h"

namespace nimbra {

namespace K = PreferenceKeys;
using namespace preference_storage;

QCoro::Task<std::vector<Json>> Preferences::routingProfiles() {
    const Json profiles = readProfiles(co_await store_->readAll());
    co_return std::vector<Json>(profiles.begin(), profiles.end());
}

QCoro::Task<> Preferences::setRoutingProfiles(std::vector<Json> profiles) {
    Json array = Json::array();
    for (auto &profile : profiles) array.push_back(std::move(profile));
    return store_->update([array = std::move(array)](Json &map) { storeJson(map, K::routingProfiles, array); });
}

}  // namespace nimbra
