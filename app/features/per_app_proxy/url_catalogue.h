#pragma once

#include "core/preferences/url_info.h"
#include "core/utils/app_assets.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace nimbra {

inline constexpr char kBuiltInUrlsAsset[] = "assets/json/urls.json";

// The URLs offered to every user, from {"urls": [{"name", "url"}, ...]}, both flags
// false. Throws nimbra::Error when the asset is missing or malformed.
UrlInfoSet loadBuiltInUrls(const AppAssets &assets);

// The catalogue a list screen shows: `first` then `second` entries (a URL in both keeps
// its first entry), each with its own name and user flag and the active flag of `stored`.
UrlInfoSet mergeCatalogue(const UrlInfoSet &first, const UrlInfoSet &second, const UrlInfoSet &stored);

// `catalogue` with every entry whose url is in `urls` switched to `active`.
UrlInfoSet withActive(const UrlInfoSet &catalogue, const QSet<QString> &urls, bool active);

// The hosts of the active entries (empty hosts dropped), once each, in list order: the
// configuration built from them must not depend on hash order.
QStringList activeHosts(const UrlInfoSet &urls);
QStringList activeUrls(const UrlInfoSet &urls);

}  // namespace nimbra
