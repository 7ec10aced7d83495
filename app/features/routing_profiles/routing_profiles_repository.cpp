/*
 * Keeps the routing profiles, stored as a JSON list in Preferences, in step with the routing
 * preferences that hold the active profile's working values. Each list operation reads the full
 * list with readStored and writes it back whole with store. applyToPrefs copies a profile into the
 * preferences, and syncProfileFromPrefs copies the preferences back into a stored profile.
 * ensureSeeded turns an empty list into one profile per preset, carrying over the settings found
 * at that moment.
 */
#include "features/routing_profiles/routing_profiles_repository.h"

#include "core/preferences/preferences.h"

#include <algorithm>

namespace nimbra {

namespace {

// Returns a copy of the first profile with that id, or nullopt.
std::optional<RoutingProfile> findById(const QList<RoutingProfile> &profiles, const QString &id) {
    const auto it = std::find_if(profiles.begin(), profiles.end(), [&](const RoutingProfile &p) { return p.id == id; });
    if (it == profiles.end()) return std::nullopt;
    return *it;
}

}  // namespace

RoutingProfilesRepository::RoutingProfilesRepository(std::shared_ptr<Preferences> preferences)
    : preferences_(std::move(preferences)) {}

QCoro::Task<QList<RoutingProfile>> RoutingProfilesRepository::readStored() {
    // A single malformed entry makes fromJson throw, so the whole read fails instead of skipping
    // it.
    const std::vector<Json> stored = co_await preferences_->routingProfiles();
    QList<RoutingProfile> profiles;
    profiles.reserve(static_cast<qsizetype>(stored.size()));
    for (const Json &json : stored) profiles.append(RoutingProfile::fromJson(json));
    co_return profiles;
}

QCoro::Task<> RoutingProfilesRepository::store(QList<RoutingProfile> profiles) {
    std::vector<Json> json;
    json.reserve(static_cast<size_t>(profiles.size()));
    for (const RoutingProfile &profile : profiles) json.push_back(profile.toJson());
    co_await preferences_->setRoutingProfiles(std::move(json));
}

QCoro::Task<> RoutingProfilesRepository::ensureSeeded() {
    // Copying the shared pointer keeps Preferences alive in the coroutine frame across the awaits
    // below; the other coroutines do the same.
    auto preferences = preferences_;
    const QList<RoutingProfile> stored = co_await readStored();
    // Any stored profile, even one, leaves everything as it is.
    if (!stored.isEmpty()) co_return;

    // URLs the user added before profiles existed become the user catalogue.
    const UrlInfoSet current = co_await preferences->splitTunnelingUrls();
    UrlInfoSet userUrls;
    for (const UrlInfo &info : current) {
        if (info.isUsersUrl) userUrls.insert(info);
    }
    if (!userUrls.isEmpty()) co_await preferences->setUserSplitTunnelingUrls(userUrls);

    // One preset profile per ServerPreset value, in enum order.
    QList<RoutingProfile> presets;
    for (ServerPreset preset : EnumValues<ServerPreset>::values) presets.append(RoutingProfile::preset(preset));
    co_await store(presets);
    const ServerPreset preset = co_await preferences->serverPreset();
    // The active id must be set before the sync, which reads it to pick the profile to fill. The
    // chosen preset follows the server preset already in the preferences.
    co_await preferences->setActiveRoutingProfileId(RoutingProfile::presetId(preset));
    // The active preset takes over whatever the user had set up so far.
    co_await syncActiveFromPrefs();
}

QCoro::Task<QList<RoutingProfile>> RoutingProfilesRepository::getProfiles() {
    const QList<RoutingProfile> stored = co_await readStored();
    QList<RoutingProfile> ordered;
    ordered.reserve(stored.size());
    // Two passes keep stored order within each group; e.g. [standard, Work, whitelist, Home] gives
    // [Work, Home, standard, whitelist].
    for (const auto &profile : stored) {
        if (!profile.isPreset) ordered.append(profile);
    }
    for (const auto &profile : stored) {
        if (profile.isPreset) ordered.append(profile);
    }
    co_return ordered;
}

QCoro::Task<std::optional<RoutingProfile>> RoutingProfilesRepository::getProfile(QString id) {
    co_return findById(co_await readStored(), id);
}

QCoro::Task<std::optional<QString>> RoutingProfilesRepository::getActiveId() {
    return preferences_->activeRoutingProfileId();
}

QCoro::Task<std::optional<RoutingProfile>> RoutingProfilesRepository::getActiveProfile() {
    auto preferences = preferences_;
    const QList<RoutingProfile> stored = co_await readStored();
    if (stored.isEmpty()) co_return std::nullopt;
    const auto activeId = co_await preferences->activeRoutingProfileId();
    // An unset id, or one matching no stored profile, falls back to the first stored profile.
    // nullopt comes only from an empty list.
    if (activeId) {
        if (auto profile = findById(stored, *activeId)) co_return profile;
    }
    co_return stored.first();
}

QCoro::Task<> RoutingProfilesRepository::setActive(QString id) {
    auto preferences = preferences_;
    const auto profile = co_await getProfile(id);
    // An unknown id changes nothing. The preferences are written before the id, so the id is
    // recorded only after the values are applied.
    if (!profile) co_return;
    co_await applyToPrefs(*profile);
    co_await preferences->setActiveRoutingProfileId(id);
}

QCoro::Task<> RoutingProfilesRepository::applyToPrefs(RoutingProfile profile) {
    auto preferences = preferences_;
    // Each field is its own awaited write, so a failure stops the sequence with the earlier fields
    // already set. Name and description are not written, and the custom flag is the inverse of
    // isPreset.
    co_await preferences->setActiveProfileIsCustom(!profile.isPreset);
    co_await preferences->setServerPreset(profile.serverPreset);
    co_await preferences->setSelectedGeoSites(profile.geoSiteIds);
    co_await preferences->setActiveProfileIncludesWhitelist(profile.includesWhitelistRuleSet);
    co_await preferences->setActiveProfileIncludesRuDirect(profile.includesRuDirectRuleSet);
    co_await preferences->setSplitTunnelingUrls(UrlInfoSet(profile.urls));
    co_await preferences->setUrlsSplitTunnelingMode(profile.urlsMode);
    co_await preferences->setExcludePerProxyApps(profile.appPackages);
    co_await preferences->setAppsSplitTunnelingMode(profile.appsMode);
    co_await preferences->setRoutingDefaultMode(profile.defaultMode);
}

QCoro::Task<std::optional<RoutingProfile>> RoutingProfilesRepository::syncProfileFromPrefs(QString id) {
    auto preferences = preferences_;
    QList<RoutingProfile> stored = co_await readStored();
    const auto it = std::find_if(stored.begin(), stored.end(), [&](const RoutingProfile &p) { return p.id == id; });
    if (it == stored.end()) co_return std::nullopt;
    const qsizetype index = it - stored.begin();

    // Identity fields come from the stored profile and every routing field from the preferences.
    // The custom flag is not read back.
    RoutingProfile synced;
    synced.id = stored[index].id;
    synced.isPreset = stored[index].isPreset;
    synced.name = stored[index].name;
    synced.description = stored[index].description;
    synced.serverPreset = co_await preferences->serverPreset();
    synced.geoSiteIds = co_await preferences->selectedGeoSites();
    // The set's values() decide the order of the stored URL list.
    synced.urls = (co_await preferences->splitTunnelingUrls()).values();
    synced.urlsMode = co_await preferences->urlsSplitTunnelingMode();
    synced.appPackages = co_await preferences->excludePerProxyApps();
    synced.appsMode = co_await preferences->appsSplitTunnelingMode();
    synced.defaultMode = co_await preferences->routingDefaultMode();
    synced.includesWhitelistRuleSet = co_await preferences->activeProfileIncludesWhitelist();
    synced.includesRuDirectRuleSet = co_await preferences->activeProfileIncludesRuDirect();
    stored[index] = synced;
    co_await store(stored);
    co_return synced;
}

QCoro::Task<> RoutingProfilesRepository::syncActiveFromPrefs() {
    auto preferences = preferences_;
    const auto activeId = co_await preferences->activeRoutingProfileId();
    if (activeId) co_await syncProfileFromPrefs(*activeId);
}

QCoro::Task<> RoutingProfilesRepository::restoreActiveToPrefs() {
    const auto active = co_await getActiveProfile();
    if (active) co_await applyToPrefs(*active);
}

QCoro::Task<> RoutingProfilesRepository::saveProfile(RoutingProfile profile) {
    QList<RoutingProfile> stored = co_await readStored();
    // Upsert by id: a new id is appended at the end, and a known one is replaced in place.
    const auto it = std::find_if(stored.begin(), stored.end(), [&](const RoutingProfile &p) { return p.id == profile.id; });
    if (it == stored.end()) {
        stored.append(profile);
    } else {
        *it = profile;
    }
    co_await store(stored);
}

QCoro::Task<std::optional<RoutingProfile>> RoutingProfilesRepository::resetProfile(QString id) {
    QList<RoutingProfile> stored = co_await readStored();
    const auto it = std::find_if(stored.begin(), stored.end(), [&](const RoutingProfile &p) { return p.id == id; });
    // Only presets can be reset. User profiles and unknown ids give nullopt, with nothing written.
    if (it == stored.end() || !it->isPreset) co_return std::nullopt;
    // The id says which preset the profile is: its serverPreset may have been edited.
    ServerPreset preset = it->serverPreset;
    // An id that matches no preset id keeps the profile's current serverPreset.
    for (ServerPreset candidate : EnumValues<ServerPreset>::values) {
        if (RoutingProfile::presetId(candidate) == id) preset = candidate;
    }
    const RoutingProfile fresh = RoutingProfile::preset(preset);
    *it = fresh;
    // Only the stored list changes; the preferences stay as they are even when this profile is
    // active.
    co_await store(stored);
    co_return fresh;
}

QCoro::Task<> RoutingProfilesRepository::deleteProfile(QString id) {
    auto preferences = preferences_;
    QList<RoutingProfile> stored = co_await readStored();
    const auto found = findById(stored, id);
    // Preset profiles and unknown ids are never deleted.
    if (!found || found->isPreset) co_return;
    stored.removeIf([&](const RoutingProfile &p) { return p.id == id; });
    co_await store(stored);

    const auto activeId = co_await preferences->activeRoutingProfileId();
    // An unset active id also compares unequal, so nothing more happens.
    if (activeId != id) co_return;
    auto next = findById(stored, RoutingProfile::presetId(ServerPreset::standard));
    // Fallback order: the standard preset, then the first remaining profile. With nothing left,
    // the active id keeps the deleted value.
    if (!next && !stored.isEmpty()) next = stored.first();
    if (!next) co_return;
    co_await applyToPrefs(*next);
    co_await preferences->setActiveRoutingProfileId(next->id);
}

}  // namespace nimbra
