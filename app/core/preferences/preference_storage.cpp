/*
 * Helpers that work inside the JSON map of one KeyValueStore transaction. Lists and profiles are
 * held as JSON text under a string key, so storedJson decodes and storeJson encodes them. The
 * URL-set and profile functions build on that pair. Type and decoding problems throw Error with
 * code jsonDecode, which aborts the whole transaction before anything is written.
 */
#include "core/preferences/preference_storage.h"

#include "core/preferences/key_value_store.h"
#include "core/preferences/preference_keys.h"
#include "core/preferences/routing_settings.h"
#include "domain/error.h"

namespace nimbra::preference_storage {

namespace K = PreferenceKeys;

// Latin-1 is enough because every key constant is plain ASCII.
QString keyText(const char *key) { return QString::fromLatin1(key); }

std::optional<Json> storedJson(const Json &map, const char *key) {
    const auto text = KeyValueStore::stringValue(map, keyText(key));
    // An empty text counts as absent, so "" gives no list rather than a decoding error.
    if (!text || text->isEmpty()) return std::nullopt;
    try {
        return parseJson(*text);
    } catch (const Error &e) {
        // Rethrown with the key name and code jsonDecode, so the caller can tell which setting is
        // damaged.
        throw Error(QStringLiteral("The stored \"%1\" does not decode: %2").arg(keyText(key), e.message()),
                    ErrorCode::jsonDecode);
    }
}

// The value is stored as a string containing JSON, not as a nested JSON value, matching what
// storedJson expects.
void storeJson(Json &map, const char *key, const Json &value) { map[key] = toUtf8(dumpJson(value)); }

UrlInfoSet readUrlSet(const Json &map, const char *key) {
    const auto json = storedJson(map, key);
    return json ? UrlInfoSet::fromJson(*json) : UrlInfoSet();
}

void writeUrlSet(Json &map, const char *key, const UrlInfoSet &set) { storeJson(map, key, set.toJson()); }

// Order matters: the same entries in a different order compare as different.
bool sameEntries(const UrlInfoSet &a, const UrlInfoSet &b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!a.values()[i].sameFields(b.values()[i])) return false;
    }
    return true;
}

UrlInfoSet replaceUrl(const UrlInfoSet &set, const QString &oldUrl, const QString &name, const QString &newUrl) {
    QList<UrlInfo> values = set.values();
    for (auto &info : values) {
        // Every matching entry is replaced, not just the first one, and each keeps its own
        // isUsersUrl and isActive flags.
        if (info.url == oldUrl) info = UrlInfo{newUrl, name, info.isUsersUrl, info.isActive};
    }
    return UrlInfoSet(values);
}

Json readProfiles(const Json &map) {
    const auto json = storedJson(map, K::routingProfiles);
    if (!json) return Json::array();
    if (!json->is_array()) throw Error(QStringLiteral("The stored routing profiles are not a list"), ErrorCode::jsonDecode);
    // The profile model is not typed here, but its required members are checked as the
    // model would: "id" (text), "isPreset" (boolean), "serverPreset" (a preset name).
    for (const auto &profile : *json) {
        const auto id = jsonString(profile, "id");
        const auto preset = jsonString(profile, "serverPreset");
        // The object check comes first because a non-object profile has no members to look up;
        // such a profile then fails the check below.
        const auto isPreset = profile.is_object() ? profile.find("isPreset") : profile.end();
        // fromKey rejects unknown preset names, so "serverPreset": "x" fails even though it is
        // text.
        if (!id || !preset || !fromKey<ServerPreset>(*preset) || isPreset == profile.end() || !isPreset->is_boolean()) {
            throw Error(QStringLiteral("Invalid stored routing profile: %1").arg(dumpJson(profile)),
                        ErrorCode::jsonDecode);
        }
    }
    return *json;
}

void propagateToProfiles(Json &map, const char *member, const std::function<void(Json &array)> &change) {
    Json profiles = readProfiles(map);
    // Returning early leaves the map untouched, so an empty or absent profile list is never
    // rewritten as "[]".
    if (profiles.empty()) return;
    for (auto &profile : profiles) {
        auto it = profile.find(member);
        // Profiles without the member, or where it is not an array, are passed over unchanged.
        if (it != profile.end() && it->is_array()) change(*it);
    }
    storeJson(map, K::routingProfiles, profiles);
}

QStringList storedStringList(const Json &map, const char *key) {
    // An absent key gives an empty list, but a stored value of another type still throws.
    return KeyValueStore::stringListValue(map, keyText(key)).value_or(QStringList());
}

}  // namespace nimbra::preference_storage
