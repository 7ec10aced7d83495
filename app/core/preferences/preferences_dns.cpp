/*
 * Keeps the user's own DNS servers as a JSON array under one key and works out which DNS address
 * the connection should use. The two list helpers read and write that array inside a store map, so
 * each edit below is one store update over the same map. activeDns reads one snapshot of the whole
 * store.
 */
#include "core/preferences/preferences.h"

#include "core/preferences/preference_storage.h"
#include "domain/error.h"

namespace nimbra {

namespace K = PreferenceKeys;
using namespace preference_storage;

namespace {

QList<CustomDnsServer> readCustomDns(const Json &map) {
    QList<CustomDnsServer> servers;
    const auto json = storedJson(map, K::customDnsServersList);
    if (!json) return servers;
    // An absent key gives an empty list, but a stored value that is not an array throws a decoding
    // error rather than reading as empty.
    if (!json->is_array()) throw Error(QStringLiteral("The stored custom DNS servers are not a list"), ErrorCode::jsonDecode);
    for (const auto &item : *json) servers.append(CustomDnsServer::fromJson(item));
    return servers;
}

void writeCustomDns(Json &map, const QList<CustomDnsServer> &servers) {
    Json array = Json::array();
    for (const auto &server : servers) array.push_back(server.toJson());
    storeJson(map, K::customDnsServersList, array);
}

}  // namespace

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
            // Only the first server with the same id is replaced; with no match nothing is
            // written.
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
        // The selection is cleared whenever it names this id, even if no server with that id was
        // in the list, so activeDns then falls back to the preset.
        if (KeyValueStore::stringValue(map, keyText(K::selectedCustomDnsId)) == id) map.erase(K::selectedCustomDnsId);
    });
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
    // With no preset key stored, or one that fromKey does not recognise, Cloudflare is used.
    const DnsServers preset = (presetKey ? fromKey<DnsServers>(*presetKey) : std::nullopt).value_or(DnsServers::cloudflare);
    co_return ActiveDns{address(preset), isEncrypted(preset), plainIp(preset)};
}

}  // namespace nimbra
