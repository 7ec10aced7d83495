#pragma once

#include "core/preferences/url_info.h"
#include "domain/json.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Reading and writing the stored values inside a key-value store transaction's map, as the
// Preferences topic files share them.
namespace nimbra::preference_storage {

QString keyText(const char *key);

// Lists stored as JSON text inside a string value. An absent or empty text is an empty
// list; a text that does not decode fails the operation (code jsonDecode).
std::optional<Json> storedJson(const Json &map, const char *key);
void storeJson(Json &map, const char *key, const Json &value);

QStringList storedStringList(const Json &map, const char *key);

UrlInfoSet readUrlSet(const Json &map, const char *key);
void writeUrlSet(Json &map, const char *key, const UrlInfoSet &set);
bool sameEntries(const UrlInfoSet &a, const UrlInfoSet &b);
// Each entry whose url equals `oldUrl` becomes {newUrl, name, its own flags}.
UrlInfoSet replaceUrl(const UrlInfoSet &set, const QString &oldUrl, const QString &name, const QString &newUrl);

// The stored routing profiles, each checked for the members the profile model requires.
Json readProfiles(const Json &map);
// Passes the named array member of every stored profile through `change`, keeping
// every other member and the members' order. An empty profile list is not rewritten.
void propagateToProfiles(Json &map, const char *member, const std::function<void(Json &array)> &change);

}  // namespace nimbra::preference_storage
