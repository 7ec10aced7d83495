#include "core/preferences/preferences.h"

#include "core/error.h"
#include "core/utils/utils.h"

namespace nimbra {

namespace K = PreferenceKeys;

namespace {

QString keyText(const char *key) { return QString::fromLatin1(key); }

// Lists stored as JSON text inside a string value. An absent or empty text is an empty
// list; a text that does not decode fails the operation (code "JSON_DECODE").
std::optional<Json> storedJson(const Json &map, const char *key) {
    const auto text = KeyValueStore::stringValue(map, keyText(key));
    if (!text || text->isEmpty()) return std::nullopt;
    try {
        return parseJson(*text);
    } catch (const Error &e) {
        throw Error(QStringLiteral("The stored \"%1\" does not decode: %2").arg(keyText(key), e.message()),
                    QStringLiteral("JSON_DECODE"));
    }
}

void storeJson(Json &map, const char *key, const Json &value) { map[key] = toUtf8(dumpJson(value)); }

UrlInfoSet readUrlSet(const Json &map, const char *key) {
    const auto json = storedJson(map, key);
    return json ? UrlInfoSet::fromJson(*json) : UrlInfoSet();
}

void writeUrlSet(Json &map, const char *key, const UrlInfoSet &set) { storeJson(map, key, set.toJson()); }

bool sameEntries(const UrlInfoSet &a, const UrlInfoSet &b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!a.values()[i].sameFields(b.values()[i])) return false;
    }
    return true;
}

QList<CustomDnsServer> readCustomDns(const Json &map) {
    QList<CustomDnsServer> servers;
    const auto json = storedJson(map, K::customDnsServersList);
    if (!json) return servers;
    if (!json->is_array()) throw Error(QStringLiteral("The stored custom DNS servers are not a list"), QStringLiteral("JSON_DECODE"));
    for (const auto &item : *json) servers.append(CustomDnsServer::fromJson(item));
    return servers;
}

void writeCustomDns(Json &map, const QList<CustomDnsServer> &servers) {
    Json array = Json::array();
    for (const auto &server : servers) array.push_back(server.toJson());
    storeJson(map, K::customDnsServersList, array);
}

QList<InstalledPackageInfo> readApps(const Json &map) {
    QList<InstalledPackageInfo> apps;
    const auto json = storedJson(map, K::userSplitTunnelingAppsList);
    if (!json) return apps;
    if (!json->is_array()) throw Error(QStringLiteral("The stored application catalogue is not a list"), QStringLiteral("JSON_DECODE"));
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

Json readProfiles(const Json &map) {
    const auto json = storedJson(map, K::routingProfiles);
    if (!json) return Json::array();
    if (!json->is_array()) throw Error(QStringLiteral("The stored routing profiles are not a list"), QStringLiteral("JSON_DECODE"));
    // The profile model is not typed here, but its required members are checked as the
    // model would: "id" (text), "isPreset" (boolean), "serverPreset" (a preset name).
    for (const auto &profile : *json) {
        const auto id = jsonString(profile, "id");
        const auto preset = jsonString(profile, "serverPreset");
        const auto isPreset = profile.is_object() ? profile.find("isPreset") : profile.end();
        if (!id || !preset || !fromKey<ServerPreset>(*preset) || isPreset == profile.end() || !isPreset->is_boolean()) {
            throw Error(QStringLiteral("Invalid stored routing profile: %1").arg(dumpJson(profile)),
                        QStringLiteral("JSON_DECODE"));
        }
    }
    return *json;
}

// Passes the named array member of every stored profile through `change`, keeping
// every other member and the members' order. An empty profile list is not rewritten.
void propagateToProfiles(Json &map, const char *member, const std::function<void(Json &array)> &change) {
    Json profiles = readProfiles(map);
    if (profiles.empty()) return;
    for (auto &profile : profiles) {
        auto it = profile.find(member);
        if (it != profile.end() && it->is_array()) change(*it);
    }
    storeJson(map, K::routingProfiles, profiles);
}

QString urlOf(const Json &entry) { return jsonString(entry, "url").value_or(QString()); }

void removeFromArray(Json &array, const std::function<bool(const Json &)> &predicate) {
    Json kept = Json::array();
    for (auto &item : array) {
        if (!predicate(item)) kept.push_back(std::move(item));
    }
    array = std::move(kept);
}

QStringList storedStringList(const Json &map, const char *key) {
    return KeyValueStore::stringListValue(map, keyText(key)).value_or(QStringList());
}

QList<SecurityEventRecord> readEventLog(const Json &map) {
    QList<SecurityEventRecord> records;
    auto it = map.find(K::securityEventsLog);
    if (it == map.end() || !it->is_string()) return records;
    Json log;
    try {
        log = Json::parse(it->get<std::string>());
    } catch (const Json::exception &) {
        return records;  // a damaged log reads as empty and is replaced by the next event
    }
    if (!log.is_array()) return records;
    for (const auto &item : log) {
        if (auto record = SecurityEventRecord::fromJson(item)) records.append(*record);
    }
    return records;
}

}  // namespace

Preferences::Preferences(std::shared_ptr<KeyValueStore> store, std::shared_ptr<AbstractSecureStorage> secureStorage,
                         std::shared_ptr<const Clock> clock)
    : store_(std::move(store)), secureStorage_(std::move(secureStorage)), clock_(std::move(clock)) {}

template <typename E>
QCoro::Task<std::optional<E>> Preferences::readEnum(QString key) {
    const auto text = co_await store_->getString(key);
    if (!text || text->isEmpty()) co_return std::nullopt;
    co_return fromKey<E>(*text);
}

// ---- Servers

QCoro::Task<std::optional<QString>> Preferences::currentServerId() { return store_->getString(keyText(K::selectedServerId)); }
QCoro::Task<> Preferences::setCurrentServerId(QString id) { return store_->setString(keyText(K::selectedServerId), id); }

QCoro::Task<QStringList> Preferences::getFavoriteVpnConfigs() {
    co_return (co_await store_->getStringList(keyText(K::favoriteVpnConfigs))).value_or(QStringList());
}

QCoro::Task<> Preferences::addFavoriteVpnConfig(QString serverId) {
    return store_->update([serverId](Json &map) {
        QStringList list = storedStringList(map, K::favoriteVpnConfigs);
        if (list.contains(serverId)) return;
        list.append(serverId);
        map[K::favoriteVpnConfigs] = toJsonArray(list);
    });
}

QCoro::Task<> Preferences::removeFavoriteVpnConfig(QString serverId) {
    return store_->update([serverId](Json &map) {
        QStringList list = storedStringList(map, K::favoriteVpnConfigs);
        if (list.removeOne(serverId)) map[K::favoriteVpnConfigs] = toJsonArray(list);
    });
}

QCoro::Task<QStringList> Preferences::getClosedServerSections() {
    co_return (co_await store_->getStringList(keyText(K::closedServerSections))).value_or(QStringList());
}

QCoro::Task<ServerSortOption> Preferences::getServerSort() {
    const auto text = co_await store_->getString(keyText(K::serverSortBy));
    // Only the two explicit choices are honoured; anything else is the default order.
    if (text == key(ServerSortOption::byPing)) co_return ServerSortOption::byPing;
    if (text == key(ServerSortOption::byName)) co_return ServerSortOption::byName;
    co_return ServerSortOption::byDefault;
}

QCoro::Task<> Preferences::setServerSort(ServerSortOption option) {
    return store_->setString(keyText(K::serverSortBy), key(option));
}

QCoro::Task<std::optional<Protocols>> Preferences::currentProtocol() { return readEnum<Protocols>(keyText(K::currentProtocol)); }
QCoro::Task<> Preferences::setCurrentProtocol(Protocols protocol) {
    return store_->setString(keyText(K::currentProtocol), key(protocol));
}

// ---- Appearance

QCoro::Task<std::optional<ThemeType>> Preferences::currentTheme() { return readEnum<ThemeType>(keyText(K::currentTheme)); }
QCoro::Task<> Preferences::setCurrentTheme(ThemeType theme) { return store_->setString(keyText(K::currentTheme), key(theme)); }
QCoro::Task<std::optional<Languages>> Preferences::currentLanguage() { return readEnum<Languages>(keyText(K::currentLanguage)); }
QCoro::Task<> Preferences::setCurrentLanguage(Languages language) {
    return store_->setString(keyText(K::currentLanguage), key(language));
}

// ---- DNS

QCoro::Task<std::optional<DnsServers>> Preferences::currentDnsServer() {
    return readEnum<DnsServers>(keyText(K::selectedDnsServerKey));
}
QCoro::Task<> Preferences::setCurrentDnsServer(DnsServers server) {
    return store_->setString(keyText(K::selectedDnsServerKey), key(server));
}
QCoro::Task<std::optional<bool>> Preferences::encryptDnsTraffic() { return store_->getBool(keyText(K::encryptDnsTraffic)); }
QCoro::Task<> Preferences::setEncryptDnsTraffic(bool value) { return store_->setBool(keyText(K::encryptDnsTraffic), value); }

QCoro::Task<QList<CustomDnsServer>> Preferences::customDnsServers() {
    co_return readCustomDns(co_await store_->readAll());
}

QCoro::Task<> Preferences::setCustomDnsServers(QList<CustomDnsServer> servers) {
    return store_->update([servers](Json &map) { writeCustomDns(map, servers); });
}

QCoro::Task<> Preferences::addCustomDns(CustomDnsServer server) {
    return store_->update([server](Json &map) {
        auto servers = readCustomDns(map);
        servers.append(server);
        writeCustomDns(map, servers);
    });
}

QCoro::Task<> Preferences::updateCustomDns(CustomDnsServer server) {
    return store_->update([server](Json &map) {
        auto servers = readCustomDns(map);
        for (auto &existing : servers) {
            if (existing.id == server.id) {
                existing = server;
                writeCustomDns(map, servers);
                return;
            }
        }
    });
}

QCoro::Task<> Preferences::removeCustomDns(QString id) {
    return store_->update([id](Json &map) {
        auto servers = readCustomDns(map);
        if (servers.removeIf([&](const CustomDnsServer &s) { return s.id == id; }) > 0) writeCustomDns(map, servers);
        if (KeyValueStore::stringValue(map, keyText(K::selectedCustomDnsId)) == id) map.erase(K::selectedCustomDnsId);
    });
}

QCoro::Task<std::optional<QString>> Preferences::selectedCustomDnsId() {
    return store_->getString(keyText(K::selectedCustomDnsId));
}
QCoro::Task<> Preferences::setSelectedCustomDnsId(QString id) { return store_->setString(keyText(K::selectedCustomDnsId), id); }
QCoro::Task<> Preferences::removeSelectedCustomDnsId() { return store_->remove(keyText(K::selectedCustomDnsId)); }

QCoro::Task<std::optional<IpStrategy>> Preferences::currentIpStrategy() {
    return readEnum<IpStrategy>(keyText(K::selectedIpStrategyKey));
}
QCoro::Task<> Preferences::setCurrentIpStrategy(IpStrategy strategy) {
    return store_->setString(keyText(K::selectedIpStrategyKey), key(strategy));
}

QCoro::Task<ActiveDns> Preferences::activeDns() {
    // One snapshot, so the selection and the list it points into belong together.
    const Json map = co_await store_->readAll();
    if (const auto selectedId = KeyValueStore::stringValue(map, keyText(K::selectedCustomDnsId))) {
        for (const auto &server : readCustomDns(map)) {
            if (server.id != *selectedId) continue;
            co_return ActiveDns{singboxAddress(server.type, server.address), server.type != DnsType::plain,
                                customDnsPlainIp(server.address)};
        }
    }
    const auto presetKey = KeyValueStore::stringValue(map, keyText(K::selectedDnsServerKey));
    const DnsServers preset = (presetKey ? fromKey<DnsServers>(*presetKey) : std::nullopt).value_or(DnsServers::cloudflare);
    co_return ActiveDns{address(preset), isEncrypted(preset), plainIp(preset)};
}

// ---- Connection

QCoro::Task<std::optional<TunnelMode>> Preferences::currentTunnelMode() {
    return readEnum<TunnelMode>(keyText(K::selectedTunnelModeKey));
}
QCoro::Task<> Preferences::setCurrentTunnelMode(TunnelMode mode) {
    return store_->setString(keyText(K::selectedTunnelModeKey), key(mode));
}
QCoro::Task<bool> Preferences::allowLocalNetwork() {
    co_return (co_await store_->getBool(keyText(K::allowLocalNetwork))).value_or(true);
}
QCoro::Task<> Preferences::setAllowLocalNetwork(bool value) { return store_->setBool(keyText(K::allowLocalNetwork), value); }
QCoro::Task<std::optional<bool>> Preferences::autoConnect() { return store_->getBool(keyText(K::autoConnect)); }
QCoro::Task<> Preferences::setAutoConnect(bool value) { return store_->setBool(keyText(K::autoConnect), value); }
QCoro::Task<std::optional<bool>> Preferences::forceLandscapeOrientation() {
    return store_->getBool(keyText(K::forceLandscapeOrientation));
}
QCoro::Task<> Preferences::setForceLandscapeOrientation(bool value) {
    return store_->setBool(keyText(K::forceLandscapeOrientation), value);
}

// ---- Split tunnelling

QCoro::Task<std::optional<bool>> Preferences::enableSplitTunneling() {
    return store_->getBool(keyText(K::enableSplitTunneling));
}

QCoro::Task<PerAppProxyMode> Preferences::splitTunnelingMode(QString modeKey) {
    const Json map = co_await store_->readAll();
    auto text = KeyValueStore::stringValue(map, modeKey);
    if (!text) text = KeyValueStore::stringValue(map, keyText(K::splitTunnelingMode));
    co_return text == key(PerAppProxyMode::include) ? PerAppProxyMode::include : PerAppProxyMode::exclude;
}

QCoro::Task<PerAppProxyMode> Preferences::appsSplitTunnelingMode() { return splitTunnelingMode(keyText(K::appsSplitTunnelingMode)); }
QCoro::Task<> Preferences::setAppsSplitTunnelingMode(PerAppProxyMode mode) {
    return store_->setString(keyText(K::appsSplitTunnelingMode), key(mode));
}
QCoro::Task<PerAppProxyMode> Preferences::urlsSplitTunnelingMode() { return splitTunnelingMode(keyText(K::urlsSplitTunnelingMode)); }
QCoro::Task<> Preferences::setUrlsSplitTunnelingMode(PerAppProxyMode mode) {
    return store_->setString(keyText(K::urlsSplitTunnelingMode), key(mode));
}

QCoro::Task<QStringList> Preferences::excludePerProxyApps() {
    co_return (co_await store_->getStringList(keyText(K::perAppProxyExcludeList))).value_or(QStringList());
}
QCoro::Task<> Preferences::setExcludePerProxyApps(QStringList paths) {
    return store_->setStringList(keyText(K::perAppProxyExcludeList), paths);
}

QCoro::Task<> Preferences::updateExcludePerProxyApps(std::function<QStringList(const QStringList &)> change) {
    return store_->update([change = std::move(change)](Json &map) {
        const QStringList stored = storedStringList(map, K::perAppProxyExcludeList);
        const QStringList updated = change(stored);
        if (updated != stored) map[K::perAppProxyExcludeList] = toJsonArray(updated);
    });
}

QCoro::Task<QList<InstalledPackageInfo>> Preferences::userSplitTunnelingApps() { co_return readApps(co_await store_->readAll()); }

QCoro::Task<> Preferences::setUserSplitTunnelingApps(QList<InstalledPackageInfo> apps) {
    return store_->update([apps](Json &map) { writeApps(map, apps); });
}

bool Preferences::isSameAppPath(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

QCoro::Task<> Preferences::addUserSplitTunnelingApp(QString name, QString path) {
    return store_->update([name, path](Json &map) {
        auto apps = readApps(map);
        for (const auto &app : apps) {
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
            if (!isSameAppPath(app.packageName, oldPath)) continue;
            app.packageName = newPath;
            app.name = name;
            found = true;
        }
        if (!found) return;
        writeApps(map, apps);
        QStringList excluded = storedStringList(map, K::perAppProxyExcludeList);
        bool excludedChanged = false;
        for (auto &path : excluded) {
            if (isSameAppPath(path, oldPath)) {
                path = newPath;
                excludedChanged = true;
            }
        }
        if (excludedChanged) map[K::perAppProxyExcludeList] = toJsonArray(excluded);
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
        const UrlInfoSet updated = change(readUrlSet(map, K::userSplitTunnelingUrlsList), stored);
        if (!sameEntries(stored, updated)) writeUrlSet(map, K::splitTunnelingUrlsList, updated);
    });
}

QCoro::Task<UrlInfoSet> Preferences::userSplitTunnelingUrls() {
    co_return readUrlSet(co_await store_->readAll(), K::userSplitTunnelingUrlsList);
}

namespace {
// The user catalogue holds user URLs only, never switched on by themselves.
UrlInfoSet asCatalogue(const UrlInfoSet &urls) {
    UrlInfoSet catalogue;
    for (const auto &info : urls) catalogue.insert(UrlInfo{info.url, info.name, true, false});
    return catalogue;
}

// Each entry whose url equals `oldUrl` becomes {newUrl, name, its own flags}.
UrlInfoSet replaceUrl(const UrlInfoSet &set, const QString &oldUrl, const QString &name, const QString &newUrl) {
    QList<UrlInfo> values = set.values();
    for (auto &info : values) {
        if (info.url == oldUrl) info = UrlInfo{newUrl, name, info.isUsersUrl, info.isActive};
    }
    return UrlInfoSet(values);
}
}  // namespace

QCoro::Task<> Preferences::setUserSplitTunnelingUrls(UrlInfoSet urls) {
    return store_->update([urls](Json &map) { writeUrlSet(map, K::userSplitTunnelingUrlsList, asCatalogue(urls)); });
}

QCoro::Task<> Preferences::addSplitTunnelingUrl(QString name, QString url) {
    return store_->update([name, url](Json &map) {
        UrlInfoSet catalogue = readUrlSet(map, K::userSplitTunnelingUrlsList);
        const QString domain = Utils::extractDomain(url);
        for (const auto &info : catalogue) {
            if (Utils::extractDomain(info.url) == domain) return;
        }
        const UrlInfo added{url, name, true, false};
        UrlInfoSet list = readUrlSet(map, K::splitTunnelingUrlsList);
        catalogue.insert(added);
        list.insert(added);
        writeUrlSet(map, K::userSplitTunnelingUrlsList, catalogue);
        writeUrlSet(map, K::splitTunnelingUrlsList, list);
    });
}

QCoro::Task<> Preferences::updateSplitTunnelingUrl(QString oldUrl, QString name, QString newUrl) {
    return store_->update([oldUrl, name, newUrl](Json &map) {
        const UrlInfoSet catalogue = readUrlSet(map, K::userSplitTunnelingUrlsList);
        if (!catalogue.contains(oldUrl)) return;
        writeUrlSet(map, K::userSplitTunnelingUrlsList, asCatalogue(replaceUrl(catalogue, oldUrl, name, newUrl)));
        const UrlInfoSet list = readUrlSet(map, K::splitTunnelingUrlsList);
        if (list.contains(oldUrl)) writeUrlSet(map, K::splitTunnelingUrlsList, replaceUrl(list, oldUrl, name, newUrl));
        propagateToProfiles(map, "urls", [&](Json &urls) {
            for (auto &entry : urls) {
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
        if (const auto value = KeyValueStore::boolValue(map, filterKey)) return *value;
        map[toUtf8(filterKey)] = false;
        return false;
    });
}

QCoro::Task<bool> Preferences::showEnabledApps() { return readListFilter(keyText(K::showEnabledTunnelingApps)); }
QCoro::Task<bool> Preferences::showEnabledUrls() { return readListFilter(keyText(K::showEnabledTunnelingUrls)); }
QCoro::Task<bool> Preferences::hideSystemApps() {
    co_return (co_await store_->getBool(keyText(K::hideSystemTunnelingApps))).value_or(false);
}
QCoro::Task<> Preferences::setHideSystemApps(bool value) { return store_->setBool(keyText(K::hideSystemTunnelingApps), value); }
QCoro::Task<QStringList> Preferences::selectedGeoSites() {
    co_return (co_await store_->getStringList(keyText(K::selectedGeoSites))).value_or(QStringList());
}
QCoro::Task<> Preferences::setSelectedGeoSites(QStringList ids) { return store_->setStringList(keyText(K::selectedGeoSites), ids); }
QCoro::Task<> Preferences::setGeoSiteSelected(QString id, bool selected) {
    return store_->update([id, selected](Json &map) {
        QStringList list = storedStringList(map, K::selectedGeoSites);
        const qsizetype before = list.size();
        list.removeDuplicates();
        if (selected && !list.contains(id)) list.append(id);
        if (!selected) list.removeAll(id);
        if (list.size() != before) map[K::selectedGeoSites] = toJsonArray(list);
    });
}

// ---- Block list

QCoro::Task<UrlInfoSet> Preferences::blacklistedUrls() {
    co_return readUrlSet(co_await store_->readAll(), K::blacklistedUrlsList);
}
QCoro::Task<> Preferences::updateBlacklistedUrls(UrlListChange change) {
    return store_->update([change = std::move(change)](Json &map) {
        const UrlInfoSet stored = readUrlSet(map, K::blacklistedUrlsList);
        const UrlInfoSet updated = change(UrlInfoSet(), stored);
        if (!sameEntries(stored, updated)) writeUrlSet(map, K::blacklistedUrlsList, updated);
    });
}

QCoro::Task<> Preferences::setBlacklistedUrls(UrlInfoSet urls) {
    return store_->update([urls](Json &map) { writeUrlSet(map, K::blacklistedUrlsList, urls); });
}

QCoro::Task<> Preferences::addBlacklistedUrl(QString name, QString url) {
    return store_->update([name, url](Json &map) {
        UrlInfoSet list = readUrlSet(map, K::blacklistedUrlsList);
        if (list.insert(UrlInfo{url, name, true, false})) writeUrlSet(map, K::blacklistedUrlsList, list);
    });
}

QCoro::Task<> Preferences::updateBlacklistedUrl(QString oldUrl, QString name, QString newUrl) {
    return store_->update([oldUrl, name, newUrl](Json &map) {
        const UrlInfoSet list = readUrlSet(map, K::blacklistedUrlsList);
        if (list.contains(oldUrl)) writeUrlSet(map, K::blacklistedUrlsList, replaceUrl(list, oldUrl, name, newUrl));
    });
}

QCoro::Task<> Preferences::removeBlacklistedUrl(QString url) {
    return store_->update([url](Json &map) {
        UrlInfoSet list = readUrlSet(map, K::blacklistedUrlsList);
        if (list.removeIf([&](const UrlInfo &info) { return info.url == url; }) > 0) {
            writeUrlSet(map, K::blacklistedUrlsList, list);
        }
    });
}

QCoro::Task<std::optional<bool>> Preferences::enableBlackList() { return store_->getBool(keyText(K::enableBlackList)); }
QCoro::Task<> Preferences::setEnableBlackList(bool value) { return store_->setBool(keyText(K::enableBlackList), value); }

// ---- Routing profiles

QCoro::Task<std::vector<Json>> Preferences::routingProfiles() {
    const Json profiles = readProfiles(co_await store_->readAll());
    co_return std::vector<Json>(profiles.begin(), profiles.end());
}

QCoro::Task<> Preferences::setRoutingProfiles(std::vector<Json> profiles) {
    Json array = Json::array();
    for (auto &profile : profiles) array.push_back(std::move(profile));
    return store_->update([array = std::move(array)](Json &map) { storeJson(map, K::routingProfiles, array); });
}

QCoro::Task<std::optional<QString>> Preferences::activeRoutingProfileId() {
    return store_->getString(keyText(K::activeRoutingProfileId));
}
QCoro::Task<> Preferences::setActiveRoutingProfileId(QString id) {
    return store_->setString(keyText(K::activeRoutingProfileId), id);
}

QCoro::Task<RoutingDefaultMode> Preferences::routingDefaultMode() {
    const auto text = co_await store_->getString(keyText(K::routingDefaultMode));
    co_return text == key(RoutingDefaultMode::throughVpn) ? RoutingDefaultMode::throughVpn : RoutingDefaultMode::bypassVpn;
}
QCoro::Task<> Preferences::setRoutingDefaultMode(RoutingDefaultMode mode) {
    return store_->setString(keyText(K::routingDefaultMode), key(mode));
}

QCoro::Task<ServerPreset> Preferences::serverPreset() {
    const auto text = co_await store_->getString(keyText(K::serverPreset));
    co_return (text ? fromKey<ServerPreset>(*text) : std::nullopt).value_or(ServerPreset::standard);
}
QCoro::Task<> Preferences::setServerPreset(ServerPreset preset) { return store_->setString(keyText(K::serverPreset), key(preset)); }

QCoro::Task<bool> Preferences::activeProfileIsCustom() {
    co_return (co_await store_->getBool(keyText(K::activeProfileIsCustom))).value_or(false);
}
QCoro::Task<> Preferences::setActiveProfileIsCustom(bool value) { return store_->setBool(keyText(K::activeProfileIsCustom), value); }
QCoro::Task<bool> Preferences::activeProfileIncludesWhitelist() {
    co_return (co_await store_->getBool(keyText(K::activeProfileIncludesWhitelist))).value_or(false);
}
QCoro::Task<> Preferences::setActiveProfileIncludesWhitelist(bool value) {
    return store_->setBool(keyText(K::activeProfileIncludesWhitelist), value);
}
QCoro::Task<bool> Preferences::activeProfileIncludesRuDirect() {
    co_return (co_await store_->getBool(keyText(K::activeProfileIncludesRuDirect))).value_or(false);
}
QCoro::Task<> Preferences::setActiveProfileIncludesRuDirect(bool value) {
    return store_->setBool(keyText(K::activeProfileIncludesRuDirect), value);
}

// ---- Subscription and account

QCoro::Task<std::optional<QString>> Preferences::readAccountValue(QString key) {
    // Hold our own references: the coroutine must not rely on `this` across awaits.
    auto store = store_;
    auto secure = secureStorage_;
    // Older versions kept the account values in the plain store: the first read moves a
    // value found there into the secure storage, then removes the plain copy (only if it
    // is still the value that was moved), so a crash in between loses nothing.
    if (const auto legacy = co_await store->getString(key)) {
        co_await secure->write(key, *legacy);
        // Built outside the co_await expression: GCC 12 destroys lambda temporaries there twice.
        auto removeLegacy = store->update([name = toUtf8(key), value = toUtf8(*legacy)](Json &map) {
            auto it = map.find(name);
            if (it != map.end() && *it == value) map.erase(it);
        });
        co_await std::move(removeLegacy);
        co_return legacy;
    }
    co_return co_await secure->read(key);
}

QCoro::Task<> Preferences::writeAccountValue(QString key, QString value) {
    auto store = store_;
    auto secure = secureStorage_;
    // A plain copy left by an older version must not resurface over the new value.
    co_await store->remove(key);
    co_await secure->write(key, value);
}

QCoro::Task<std::optional<QString>> Preferences::subscriptionUrl() { return readAccountValue(keyText(SecureStorageKeys::subscriptionUrl)); }
QCoro::Task<> Preferences::setSubscriptionUrl(QString url) {
    return writeAccountValue(keyText(SecureStorageKeys::subscriptionUrl), url);
}
QCoro::Task<> Preferences::removeSubscriptionUrl() {
    auto store = store_;
    auto secure = secureStorage_;
    const QString key = keyText(SecureStorageKeys::subscriptionUrl);
    co_await store->remove(key);
    co_await secure->remove(key);
}
QCoro::Task<std::optional<QString>> Preferences::takeSecureStorageResetNotice() {
    return secureStorage_->take(QLatin1String(kSecureStorageResetNoticeKey));
}
QCoro::Task<std::optional<QString>> Preferences::cachedSubscriptionBody() {
    return readAccountValue(keyText(SecureStorageKeys::cachedSubscriptionBody));
}
QCoro::Task<> Preferences::setCachedSubscriptionBody(QString body) {
    return writeAccountValue(keyText(SecureStorageKeys::cachedSubscriptionBody), body);
}

QCoro::Task<std::optional<QString>> Preferences::subscriptionPingUrl() { return store_->getString(keyText(K::subscriptionPingUrl)); }
QCoro::Task<> Preferences::setSubscriptionPingUrl(QString url) { return store_->setString(keyText(K::subscriptionPingUrl), url); }
QCoro::Task<> Preferences::clearSubscriptionPingUrl() { return store_->remove(keyText(K::subscriptionPingUrl)); }
QCoro::Task<std::optional<QString>> Preferences::subscriptionAnnounce() { return store_->getString(keyText(K::subscriptionAnnounce)); }
QCoro::Task<> Preferences::setSubscriptionAnnounce(QString text) { return store_->setString(keyText(K::subscriptionAnnounce), text); }
QCoro::Task<std::optional<qint64>> Preferences::subscriptionExpireTimestamp() {
    return store_->getInt(keyText(K::subscriptionExpireTimestamp));
}
QCoro::Task<> Preferences::setSubscriptionExpireTimestamp(qint64 seconds) {
    return store_->setInt(keyText(K::subscriptionExpireTimestamp), seconds);
}
QCoro::Task<std::optional<qint64>> Preferences::trafficLimitBytes() { return store_->getInt(keyText(K::trafficLimitBytes)); }
QCoro::Task<> Preferences::setTrafficLimitBytes(qint64 bytes) { return store_->setInt(keyText(K::trafficLimitBytes), bytes); }
QCoro::Task<std::optional<qint64>> Preferences::trafficUsedBytes() { return store_->getInt(keyText(K::trafficUsedBytes)); }
QCoro::Task<> Preferences::setTrafficUsedBytes(qint64 bytes) { return store_->setInt(keyText(K::trafficUsedBytes), bytes); }

QCoro::Task<QMap<QString, QString>> Preferences::cachedServerDescriptions() {
    const Json map = co_await store_->readAll();
    QMap<QString, QString> descriptions;
    auto it = map.find(K::cachedServerDescriptions);
    if (it == map.end() || !it->is_string()) co_return descriptions;
    Json object;
    try {
        object = Json::parse(it->get<std::string>());
    } catch (const Json::exception &) {
        co_return descriptions;
    }
    if (!object.is_object()) co_return descriptions;
    for (auto member = object.begin(); member != object.end(); ++member) {
        descriptions.insert(fromUtf8(member.key()),
                            member->is_string() ? fromUtf8(member->get<std::string>()) : dumpJson(*member));
    }
    co_return descriptions;
}

QCoro::Task<> Preferences::setCachedServerDescriptions(QMap<QString, QString> descriptions) {
    Json object = Json::object();
    for (auto it = descriptions.cbegin(); it != descriptions.cend(); ++it) object[toUtf8(it.key())] = toUtf8(it.value());
    return store_->setString(keyText(K::cachedServerDescriptions), dumpJson(object));
}

// ---- Core and rule sets

QCoro::Task<QString> Preferences::basePath() {
    co_return (co_await store_->getString(keyText(K::basePath))).value_or(QString());
}
QCoro::Task<> Preferences::setBasePath(QString path) { return store_->setString(keyText(K::basePath), path); }
QCoro::Task<std::optional<QString>> Preferences::srsRuleSetEtag() { return store_->getString(keyText(K::srsRuleSetEtag)); }
QCoro::Task<> Preferences::setSrsRuleSetEtag(QString etag) { return store_->setString(keyText(K::srsRuleSetEtag), etag); }
QCoro::Task<std::optional<qint64>> Preferences::srsRuleSetCheckedAt() { return store_->getInt(keyText(K::srsRuleSetCheckedAt)); }
QCoro::Task<> Preferences::setSrsRuleSetCheckedAt(qint64 ms) { return store_->setInt(keyText(K::srsRuleSetCheckedAt), ms); }

// ---- Timers, launches, onboarding, feedback

QCoro::Task<std::optional<qint64>> Preferences::timerStartTime() { return store_->getInt(keyText(K::currentTimerValue)); }
QCoro::Task<> Preferences::setTimerStartTime(qint64 ms) { return store_->setInt(keyText(K::currentTimerValue), ms); }
QCoro::Task<> Preferences::removeTimerStartTime() { return store_->remove(keyText(K::currentTimerValue)); }
QCoro::Task<qint64> Preferences::launchCount() {
    co_return (co_await store_->getInt(keyText(K::launchCount))).value_or(0);
}
QCoro::Task<> Preferences::setLaunchCount(qint64 count) { return store_->setInt(keyText(K::launchCount), count); }
QCoro::Task<bool> Preferences::isHomeOnboardingCompleted() {
    co_return (co_await store_->getBool(keyText(K::homeOnboardingCompleted))).value_or(false);
}
QCoro::Task<> Preferences::setHomeOnboardingCompleted() { return store_->setBool(keyText(K::homeOnboardingCompleted), true); }
QCoro::Task<std::optional<QString>> Preferences::userEmail() { return store_->getString(keyText(K::userEmailFeedback)); }
QCoro::Task<> Preferences::setUserEmail(QString email) { return store_->setString(keyText(K::userEmailFeedback), email); }
QCoro::Task<std::optional<QString>> Preferences::userName() { return store_->getString(keyText(K::userNameFeedback)); }
QCoro::Task<> Preferences::setUserName(QString name) { return store_->setString(keyText(K::userNameFeedback), name); }

// ---- Window

QCoro::Task<std::optional<WindowBounds>> Preferences::windowBounds() {
    const Json map = co_await store_->readAll();
    const auto x = KeyValueStore::doubleValue(map, keyText(K::windowX));
    const auto y = KeyValueStore::doubleValue(map, keyText(K::windowY));
    const auto width = KeyValueStore::doubleValue(map, keyText(K::windowWidth));
    const auto height = KeyValueStore::doubleValue(map, keyText(K::windowHeight));
    if (!x || !y || !width || !height) co_return std::nullopt;
    co_return WindowBounds{*x, *y, *width, *height};
}

QCoro::Task<> Preferences::setWindowBounds(double x, double y, double width, double height) {
    return store_->update([x, y, width, height](Json &map) {
        map[K::windowX] = x;
        map[K::windowY] = y;
        map[K::windowWidth] = width;
        map[K::windowHeight] = height;
    });
}

QCoro::Task<bool> Preferences::windowMaximized() {
    co_return (co_await store_->getBool(keyText(K::windowMaximized))).value_or(false);
}
QCoro::Task<> Preferences::setWindowMaximized(bool value) { return store_->setBool(keyText(K::windowMaximized), value); }
QCoro::Task<std::optional<double>> Preferences::dockedServerListFraction() {
    return store_->getDouble(keyText(K::dockedServerListFraction));
}
QCoro::Task<> Preferences::setDockedServerListFraction(double fraction) {
    return store_->setDouble(keyText(K::dockedServerListFraction), fraction);
}

// ---- Security toolkit

QCoro::Task<bool> Preferences::securityTipsEnabled() {
    co_return (co_await store_->getBool(keyText(K::securityTipsEnabled))).value_or(true);
}
QCoro::Task<> Preferences::setSecurityTipsEnabled(bool value) { return store_->setBool(keyText(K::securityTipsEnabled), value); }

QCoro::Task<QList<SecurityEventRecord>> Preferences::securityEventsLog() { co_return readEventLog(co_await store_->readAll()); }

QCoro::Task<> Preferences::addSecurityEvent(SecurityEventType type) {
    const SecurityEventRecord record{type, clock_->nowMs()};
    return store_->update([record](Json &map) {
        QList<SecurityEventRecord> log = readEventLog(map);
        log.prepend(record);
        if (log.size() > kSecurityEventLogCapacity) log.resize(kSecurityEventLogCapacity);
        Json array = Json::array();
        for (const auto &entry : log) array.push_back(entry.toJson());
        storeJson(map, K::securityEventsLog, array);
    });
}

QCoro::Task<qint64> Preferences::securityUrlsCheckedCount() {
    co_return (co_await store_->getInt(keyText(K::securityUrlsCheckedCount))).value_or(0);
}

QCoro::Task<> Preferences::incrementSecurityUrlsCheckedCount() {
    return store_->update([](Json &map) {
        const qint64 count = KeyValueStore::intValue(map, keyText(K::securityUrlsCheckedCount)).value_or(0);
        map[K::securityUrlsCheckedCount] = static_cast<std::int64_t>(count + 1);
    });
}

QCoro::Task<> Preferences::setFirstLaunchCompleted() { return store_->setBool(keyText(K::firstLaunchCompleted), true); }

}  // namespace nimbra
