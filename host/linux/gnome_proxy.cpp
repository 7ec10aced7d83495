// GIO's headers name struct members "signals", which Qt's keyword macros would break:
// this file stays free of Qt.
#define G_SETTINGS_ENABLE_BACKEND
#include "gnome_proxy.h"

#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace nimbra::host {

namespace {

constexpr char kProxySchema[] = "org.gnome.system.proxy";
constexpr const char *kServerSchemas[] = {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                                          "org.gnome.system.proxy.socks"};

// What the desktop's proxy is made of, as far as we change it or it decides whether ours
// is in place: the automatic configuration, the servers, and the mode last.
struct SavedKey {
    const char *schema;
    const char *key;
};
constexpr SavedKey kSavedKeys[] = {
    {"org.gnome.system.proxy", "autoconfig-url"},      {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},           {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},          {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},          {"org.gnome.system.proxy.socks", "port"},
    {"org.gnome.system.proxy", "mode"},
};

std::string savedName(const SavedKey &saved) { return std::string(saved.schema) + ' ' + saved.key; }

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using SettingsPtr = std::unique_ptr<GSettings, GObjectUnref>;

std::optional<int> parsePort(const std::string &text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

bool isHostName(const std::string &host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
}

std::string trimBlanks(const std::string &text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// "10.*", "192.168.*", "10.1.2.*" as a CIDR range; none for anything else.
std::optional<std::string> ipv4WildcardRange(const std::string &item) {
    if (item.size() < 3 || item.compare(item.size() - 2, 2, ".*") != 0) return std::nullopt;
    const std::string prefix = item.substr(0, item.size() - 2);
    std::vector<std::string> octets;
    std::size_t start = 0;
    while (true) {
        const auto dot = prefix.find('.', start);
        octets.push_back(prefix.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (octets.size() > 3) return std::nullopt;
    std::string range;
    for (const std::string &octet : octets) {
        if (octet.empty() || octet.size() > 3 ||
            !std::all_of(octet.begin(), octet.end(), [](unsigned char c) { return std::isdigit(c); }) ||
            std::stoi(octet) > 255)
            return std::nullopt;
        range += std::to_string(std::stoi(octet)) + '.';
    }
    for (std::size_t i = octets.size(); i < 4; ++i) range += "0.";
    range.pop_back();
    return range + '/' + std::to_string(octets.size() * 8);
}

// True when every schema and key we write exists, so that g_settings_* cannot abort
// the process on a desktop without GNOME's schemas (or with an older layout of them).
bool schemasInstalled() {
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    if (!source) return false;
    const auto hasKeys = [source](const char *id, std::initializer_list<const char *> keys) {
        GSettingsSchema *schema = g_settings_schema_source_lookup(source, id, TRUE);
        if (!schema) return false;
        bool all = true;
        for (const char *key : keys) all = all && g_settings_schema_has_key(schema, key);
        g_settings_schema_unref(schema);
        return all;
    };
    if (!hasKeys(kProxySchema, {"mode", "ignore-hosts", "autoconfig-url"})) return false;
    for (const char *id : kServerSchemas) {
        if (!hasKeys(id, {"host", "port"})) return false;
    }
    return true;
}

// The memory and null back ends accept every write and keep it nowhere: a proxy "set"
// there would be a false success.
bool settingsArePersisted() {
    GSettingsBackend *backend = g_settings_backend_get_default();
    if (!backend) return false;
    const char *type = G_OBJECT_TYPE_NAME(backend);
    const bool persisted = std::strcmp(type, "GMemorySettingsBackend") != 0 && std::strcmp(type, "GNullSettingsBackend") != 0;
    g_object_unref(backend);
    return persisted;
}

bool modeIs(GSettings *settings, const char *mode) {
    gchar *current = g_settings_get_string(settings, "mode");
    const bool same = current && std::strcmp(current, mode) == 0;
    g_free(current);
    return same;
}

}  // namespace

std::optional<ProxyServer> parseProxyServer(const std::string &server) {
    ProxyServer parsed;
    std::string portText;
    if (!server.empty() && server.front() == '[') {
        const auto close = server.find(']');
        if (close == std::string::npos || close + 1 >= server.size() || server[close + 1] != ':') return std::nullopt;
        parsed.host = server.substr(1, close - 1);
        in6_addr address{};
        if (inet_pton(AF_INET6, parsed.host.c_str(), &address) != 1) return std::nullopt;
        portText = server.substr(close + 2);
    } else {
        const auto colon = server.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        parsed.host = server.substr(0, colon);
        if (!isHostName(parsed.host)) return std::nullopt;  // also refuses a bare IPv6 address
        portText = server.substr(colon + 1);
    }
    const auto port = parsePort(portText);
    if (!port) return std::nullopt;
    parsed.port = *port;
    return parsed;
}

std::vector<std::string> gnomeIgnoreHosts(const std::string &bypass) {
    std::vector<std::string> hosts;
    const auto add = [&hosts](const std::string &host) {
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    };
    std::size_t start = 0;
    while (start <= bypass.size()) {
        const auto end = std::min(bypass.find(';', start), bypass.size());
        const std::string item = trimBlanks(bypass.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        if (item == "<local>") {
            // Windows means "names without a dot"; GNOME has no such rule, so the
            // loopback names and ranges it does understand stand in for it.
            add("localhost");
            add("127.0.0.0/8");
            add("::1");
        } else if (const auto range = ipv4WildcardRange(item)) {
            add(*range);
        } else {
            add(item);
        }
    }
    return hosts;
}

bool setGnomeProxy(const std::string &server, const std::string &bypass) {
    const auto parsed = parseProxyServer(server);
    if (!parsed || !schemasInstalled() || !settingsArePersisted()) return false;
    // Each setter answers false for a key the administrator locked.
    bool written = true;
    for (const char *id : kServerSchemas) {
        const SettingsPtr settings(g_settings_new(id));
        written = g_settings_set_string(settings.get(), "host", parsed->host.c_str()) && written;
        written = g_settings_set_int(settings.get(), "port", parsed->port) && written;
    }
    const std::vector<std::string> hosts = gnomeIgnoreHosts(bypass);
    std::vector<const gchar *> strv;
    for (const std::string &host : hosts) strv.push_back(host.c_str());
    strv.push_back(nullptr);
    const SettingsPtr proxy(g_settings_new(kProxySchema));
    written = g_settings_set_strv(proxy.get(), "ignore-hosts", strv.data()) && written;
    // The mode last and only after the rest went in, so that no reader sees "manual"
    // with the previous addresses.
    if (!written) return false;
    const bool modeWritten = g_settings_set_string(proxy.get(), "mode", "manual");
    g_settings_sync();
    if (!modeWritten) return false;
    // A back end that failed to store the change (dconf without its service, say) has
    // dropped it by now; reading back tells.
    return modeIs(proxy.get(), "manual");
}

std::optional<std::map<std::string, std::string>> readGnomeProxy() {
    if (!schemasInstalled() || !settingsArePersisted()) return std::nullopt;
    std::map<std::string, std::string> settings;
    for (const SavedKey &saved : kSavedKeys) {
        const SettingsPtr settingsObject(g_settings_new(saved.schema));
        // Only what the user set: a key at its default is put back to the default.
        GVariant *value = g_settings_get_user_value(settingsObject.get(), saved.key);
        if (!value) continue;
        gchar *text = g_variant_print(value, FALSE);
        settings.emplace(savedName(saved), text);
        g_free(text);
        g_variant_unref(value);
    }
    return settings;
}

bool writeGnomeProxy(const std::map<std::string, std::string> &settings) {
    if (!schemasInstalled() || !settingsArePersisted()) return false;
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    bool written = true;
    // The mode is the last of kSavedKeys, so no reader sees it before the rest.
    for (const SavedKey &saved : kSavedKeys) {
        const SettingsPtr settingsObject(g_settings_new(saved.schema));
        const auto it = settings.find(savedName(saved));
        if (it == settings.end()) {
            g_settings_reset(settingsObject.get(), saved.key);
            continue;
        }
        GSettingsSchema *schema = g_settings_schema_source_lookup(source, saved.schema, TRUE);
        GSettingsSchemaKey *key = g_settings_schema_get_key(schema, saved.key);
        GVariant *value = g_variant_parse(g_settings_schema_key_get_value_type(key), it->second.c_str(), nullptr, nullptr, nullptr);
        // A value from the file that is not of the key's type or range is not written.
        if (value && g_settings_schema_key_range_check(key, value)) {
            written = g_settings_set_value(settingsObject.get(), saved.key, value) && written;
        } else {
            written = false;
        }
        if (value) g_variant_unref(value);
        g_settings_schema_key_unref(key);
        g_settings_schema_unref(schema);
    }
    g_settings_sync();
    // A back end that failed to store the change has dropped it by now.
    return written && readGnomeProxy() == settings;
}

}  // namespace nimbra::host
