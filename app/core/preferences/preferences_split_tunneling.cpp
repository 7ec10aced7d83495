/*
 * Manages split tunnelling: the per-list modes, the user's application catalogue and excluded
 * applications, the user URL catalogue and the URL list, the list filters and the selected geo
 * sites. Each edit is one store update over the whole map, so it can change several keys together.
 * Renaming or removing an application or URL also rewrites the matching entries in the routing
 * profiles' "appPackages" or "urls" arrays through propagateToProfiles. Applications compare by
 * path ignoring letter case, and URL removals match by domain.
 */
#include "core/preferences/preferences.h"

#include "core/preferences/preference_storage.h"
#include "core/utils/utils.h"
#include "domain/error.h"

namespace nimbra {

namespace K = PreferenceKeys;
using namespace preference_storage;

namespace {

QList<InstalledPackageInfo> readApps(const Json &map) {
    QList<InstalledPackageInfo> apps;
    const auto json = storedJson(map, K::userSplitTunnelingAppsList);
    if (!json) return apps;
    // A catalogue that is not an array throws, while single entries that fromJson rejects are
    // skipped.
    if (!json->is_array()) throw Error(QStringLiteral("The stored application catalogue is not a list"), ErrorCode::jsonDecode);
    for (const auto &item : *json) {
        if (auto app = InstalledPackageInfo::fromJson(item)) apps.append(*app);
    }
    return apps;
}

void writeApps(Json &map, const QList<InstalledPackageInfo> &apps) {
    Json array = Json::array();
    for (const auto &app : apps) array.push_back(app.toJson());
    storeJson(map, K::userSplitTunnelingAppsList, array);
}

// An entry without a text url reads as an empty string.
QString urlOf(const Json &entry) { return jsonString(entry, "url").value_or(QString()); }

void removeFromArray(Json &array, const std::function<bool(const Json &)> &predicate) {
    Json kept = Json::array();
    for (auto &item : array) {
        // Items are moved out, which is harmless because the array is replaced by the kept ones
        // right after.
        if (!predicate(item)) kept.push_back(std::move(item));
    }
    array = std::move(kept);
}

// The user catalogue holds user URLs only, never switched on by themselves.
UrlInfoSet asCatalogue(const UrlInfoSet &urls) {
    UrlInfoSet catalogue;
    // Every entry gets the same flags as a freshly added user URL, whatever flags it had.
    for (const auto &info : urls) catalogue.insert(UrlInfo{info.url, info.name, true, false});
    return catalogue;
}

}  // namespace

QCoro::Task<PerAppProxyMode> Preferences::splitTunnelingMode(QString modeKey) {
    const Json map = co_await store_->readAll();
    auto text = KeyValueStore::stringValue(map, modeKey);
    if (!text) text = KeyValueStore::stringValue(map, keyText(K::splitTunnelingMode));
    // Any text other than the include key, or no text under either key, gives exclude.
    co_return text == key(PerAppProxyMode::include) ? PerAppProxyMode::include : PerAppProxyMode::exclude;
}

QCoro::Task<PerAppProxyMode> Preferences::appsSplitTunnelingMode() { return splitTunnelingMode(keyText(K::appsSplitTunnelingMode)); }

QCoro::Task<PerAppProxyMode> Preferences::urlsSplitTunnelingMode() { return splitTunnelingMode(keyText(K::urlsSplitTunnelingMode)); }

QCoro::Task<> Preferences::updateExcludePerProxyApps(std::function<QStringList(const QStringList &)> change) {
    return store_->update([change = std::move(change)](Json &map) {
        const QStringList stored = storedStringList(map, K::perAppProxyExcludeList);
        const QStringList updated = change(stored);
        // The list is written back only when the change returned a different list.
        if (updated != stored) map[K::perAppProxyExcludeList] = toJsonArray(updated);
    });
}

QCoro::Task<QList<InstalledPackageInfo>> Preferences::userSplitTunnelingApps() { co_return readApps(co_await store_->readAll()); }

QCoro::Task<> Preferences::setUserSplitTunnelingApps(QList<InstalledPackageInfo> apps) {
    return store_->update([apps](Json &map) { writeApps(map, apps); });
}

// Case-insensitive, so "C:\App.exe" and "c:\app.exe" count as the same application.
bool Preferences::isSameAppPath(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

QCoro::Task<> Preferences::addUserSplitTunnelingApp(QString name, QString path) {
    return store_->update([name, path](Json &map) {
        auto apps = readApps(map);
        for (const auto &app : apps) {
            // Adding a path already in the catalogue, in any letter case, does nothing.
            if (isSameAppPath(app.packageName, path)) return;
        }
        apps.append(InstalledPackageInfo{path, name, false, true});
        writeApps(map, apps);
    });
}

QCoro::Task<> Preferences::updateUserSplitTunnelingApp(QString oldPath, QString name, QString newPath) {
    return store_->update([oldPath, name, newPath](Json &map) {
        auto apps = readApps(map);
        bool found = false;
        for (auto &app : apps) {
            // All entries matching the old path are renamed, not just the first.
            if (!isSameAppPath(app.packageName, oldPath)) continue;
            app.packageName = newPath;
            app.name = name;
            found = true;
        }
        // An unknown old path leaves the catalogue, the exclude list and the profiles untouched.
        if (!found) return;
        writeApps(map, apps);
        // The exclude list and the profiles hold paths too, so the rename is carried into them in
        // the same update to keep them pointing at the application.
        QStringList excluded = storedStringList(map, K::perAppProxyExcludeList);
        bool excludedChanged = false;
        for (auto &path : excluded) {
            if (isSameAppPath(path, oldPath)) {
                path = newPath;
                excludedChanged = true;
            }
        }
        if (excludedChanged) map[K::perAppProxyExcludeList] = toJsonArray(excluded);
        // Only string entries of each profile's package array are rewritten; the rest of the
        // profile is kept as stored.
        propagateToProfiles(map, "appPackages", [&](Json &packages) {
            for (auto &package : packages) {
                if (package.is_string() && isSameAppPath(fromUtf8(package.get<std::string>()), oldPath)) {
                    package = toUtf8(newPath);
                }
            }
        });
    });
}

QCoro::Task<> Preferences::removeUserSplitTunnelingApp(QString path) {
    return store_->update([path](Json &map) {
        auto apps = readApps(map);
        if (apps.removeIf([&](const InstalledPackageInfo &app) { return isSameAppPath(app.packageName, path); }) > 0) {
            writeApps(map, apps);
        }
        // The exclude list and the profiles are cleaned even when the path was not in the
        // catalogue.
        QStringList excluded = storedStringList(map, K::perAppProxyExcludeList);
        if (excluded.removeIf([&](const QString &p) { return isSameAppPath(p, path); }) > 0) {
            map[K::perAppProxyExcludeList] = toJsonArray(excluded);
        }
        propagateToProfiles(map, "appPackages", [&](Json &packages) {
            removeFromArray(packages, [&](const Json &package) {
                return package.is_string() && isSameAppPath(fromUtf8(package.get<std::string>()), path);
            });
        });
    });
}

QCoro::Task<UrlInfoSet> Preferences::splitTunnelingUrls() {
    co_return readUrlSet(co_await store_->readAll(), K::splitTunnelingUrlsList);
}

QCoro::Task<> Preferences::setSplitTunnelingUrls(UrlInfoSet urls) {
    return store_->update([urls](Json &map) { writeUrlSet(map, K::splitTunnelingUrlsList, urls); });
}

QCoro::Task<> Preferences::updateSplitTunnelingUrls(UrlListChange change) {
    return store_->update([change = std::move(change)](Json &map) {
        const UrlInfoSet stored = readUrlSet(map, K::splitTunnelingUrlsList);
        // Unlike the block list, the change receives the stored user catalogue as its first
        // argument.
        const UrlInfoSet updated = change(readUrlSet(map, K::userSplitTunnelingUrlsList), stored);
        if (!sameEntries(stored, updated)) writeUrlSet(map, K::splitTunnelingUrlsList, updated);
    });
}

QCoro::Task<UrlInfoSet> Preferences::userSplitTunnelingUrls() {
    co_return readUrlSet(co_await store_->readAll(), K::userSplitTunnelingUrlsList);
}

QCoro::Task<> Preferences::setUserSplitTunnelingUrls(UrlInfoSet urls) {
    return store_->update([urls](Json &map) { writeUrlSet(map, K::userSplitTunnelingUrlsList, asCatalogue(urls)); });
}

QCoro::Task<> Preferences::addSplitTunnelingUrl(QString name, QString url) {
    return store_->update([name, url](Json &map) {
        UrlInfoSet catalogue = readUrlSet(map, K::userSplitTunnelingUrlsList);
        // Duplicates are found by domain, not by exact URL: if extractDomain gives the same domain
        // for a stored URL and the new one, nothing is added.
        const QString domain = Utils::extractDomain(url);
        for (const auto &info : catalogue) {
            if (Utils::extractDomain(info.url) == domain) return;
        }
        const UrlInfo added{url, name, true, false};
        UrlInfoSet list = readUrlSet(map, K::splitTunnelingUrlsList);
        // The new URL goes into both the user catalogue and the split tunnelling list at once.
        catalogue.insert(added);
        list.insert(added);
        writeUrlSet(map, K::userSplitTunnelingUrlsList, catalogue);
        writeUrlSet(map, K::splitTunnelingUrlsList, list);
    });
}

QCoro::Task<> Preferences::updateSplitTunnelingUrl(QString oldUrl, QString name, QString newUrl) {
    return store_->update([oldUrl, name, newUrl](Json &map) {
        const UrlInfoSet catalogue = readUrlSet(map, K::userSplitTunnelingUrlsList);
        // Only URLs in the user catalogue can be edited; the catalogue is rewritten through
        // asCatalogue so its flags stay those of user URLs.
        if (!catalogue.contains(oldUrl)) return;
        writeUrlSet(map, K::userSplitTunnelingUrlsList, asCatalogue(replaceUrl(catalogue, oldUrl, name, newUrl)));
        const UrlInfoSet list = readUrlSet(map, K::splitTunnelingUrlsList);
        if (list.contains(oldUrl)) writeUrlSet(map, K::splitTunnelingUrlsList, replaceUrl(list, oldUrl, name, newUrl));
        propagateToProfiles(map, "urls", [&](Json &urls) {
            for (auto &entry : urls) {
                // Profile entries are matched by exact URL here, whereas removal goes by domain.
                if (!entry.is_object() || urlOf(entry) != oldUrl) continue;
                entry["url"] = toUtf8(newUrl);
                entry["name"] = toUtf8(name);
            }
        });
    });
}

QCoro::Task<> Preferences::removeSplitTunnelingUrl(QString url) {
    return store_->update([url](Json &map) {
        const QString domain = Utils::extractDomain(url);
        // Removal matches by domain, so every URL of that domain goes from the catalogue, the list
        // and every profile.
        auto sameDomain = [&](const QString &other) { return Utils::extractDomain(other) == domain; };
        UrlInfoSet catalogue = readUrlSet(map, K::userSplitTunnelingUrlsList);
        if (catalogue.removeIf([&](const UrlInfo &info) { return sameDomain(info.url); }) > 0) {
            writeUrlSet(map, K::userSplitTunnelingUrlsList, catalogue);
        }
        UrlInfoSet list = readUrlSet(map, K::splitTunnelingUrlsList);
        if (list.removeIf([&](const UrlInfo &info) { return sameDomain(info.url); }) > 0) {
            writeUrlSet(map, K::splitTunnelingUrlsList, list);
        }
        propagateToProfiles(map, "urls", [&](Json &urls) {
            removeFromArray(urls, [&](const Json &entry) { return entry.is_object() && sameDomain(urlOf(entry)); });
        });
    });
}

QCoro::Task<bool> Preferences::readListFilter(QString filterKey) {
    return store_->transact<bool>([filterKey](Json &map) {
        // A stored boolean is returned as is; otherwise false is stored and returned in the same
        // transaction.
        if (const auto value = KeyValueStore::boolValue(map, filterKey)) return *value;
        map[toUtf8(filterKey)] = false;
        return false;
    });
}

QCoro::Task<bool> Preferences::showEnabledApps() { return readListFilter(keyText(K::showEnabledTunnelingApps)); }

QCoro::Task<bool> Preferences::showEnabledUrls() { return readListFilter(keyText(K::showEnabledTunnelingUrls)); }

QCoro::Task<> Preferences::setGeoSiteSelected(QString id, bool selected) {
    return store_->update([id, selected](Json &map) {
        QStringList list = storedStringList(map, K::selectedGeoSites);
        const qsizetype before = list.size();
        // Duplicates are dropped first; since the size is compared with the one before, a list
        // that held duplicates is rewritten even when the selection did not change.
        list.removeDuplicates();
        if (selected && !list.contains(id)) list.append(id);
        if (!selected) list.removeAll(id);
        // Example: with [a,b], selecting c gives [a,b,c] and a write; selecting b again leaves the
        // size at 2 and writes nothing.
        if (list.size() != before) map[K::selectedGeoSites] = toJsonArray(list);
    });
}

}  // namespace nimbra
