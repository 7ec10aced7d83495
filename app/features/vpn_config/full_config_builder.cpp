#include "features/vpn_config/full_config_builder.h"

#include "core/constants/ip_check_domains.h"
#include "core/error.h"
#include "core/logger/logger.h"
#include "core/utils/base_directory.h"
#include "core/utils/uri.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace nimbra {

namespace {

const QStringList kLocalIpv4Ranges{"10.0.0.0/8",      "172.16.0.0/12", "192.168.0.0/16",
                                   "169.254.0.0/16",  "224.0.0.0/4",   "255.255.255.255/32"};
const QStringList kLocalIpv6Ranges{"fc00::/7", "fe80::/10", "ff00::/8"};
constexpr char kMainSelector[] = "mainSelector";

QString quoted(const QString &text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

bool hasAction(const Json &rule, const char *action) {
    const auto value = jsonString(rule, "action");
    return value && *value == QLatin1String(action);
}

// Index of the first rule with the action, or -1.
int firstWithAction(const Json &rules, const char *action) {
    for (size_t i = 0; i < rules.size(); ++i) {
        if (hasAction(rules[i], action)) return static_cast<int>(i);
    }
    return -1;
}

void insertAt(Json &rules, int index, Json rule) { rules.insert(rules.begin() + index, std::move(rule)); }

bool hasServerTag(const Json &servers, const char *tag) {
    return std::any_of(servers.begin(), servers.end(), [&](const Json &server) {
        const auto value = jsonString(server, "tag");
        return value && *value == QLatin1String(tag);
    });
}

QString selectedTitle(const UserVpnConfiguration &server) {
    return server.rawTitle.isEmpty() ? server.title : server.rawTitle;
}

class Rewrite {
public:
    Rewrite(Json &body, const FullConfigInputs &in, Logger &logger) : body_(body), in_(in), log_(logger) {
        urlOutbound_ = in.urlMode == PerAppProxyMode::include ? QStringLiteral("mainSelector") : QStringLiteral("direct");
        autoRouting_ = in.preset == ServerPreset::standard && !in.isCustom;
        profileRuleSets_ = !autoRouting_ && (in.includesWhitelist || in.includesRuDirect);
        if (const auto uri = Uri::parse(in.resolver.address)) resolverHost_ = uri->host;
        static const QRegularExpression ipv4(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"));
        resolverHostIsName_ = !resolverHost_.isEmpty() && !ipv4.match(resolverHost_).hasMatch();
    }

    // ---- R1: the routing category of the selected server under auto routing
    void resolveCategory() {
        if (!autoRouting_ || !in_.selectedServer) return;
        const UserVpnConfiguration &server = in_.selectedServer->user;
        const auto tag = server.configurations.isEmpty() ? std::nullopt : tagFromUrl(server.configurations.first().url);
        const OutboundLocation location = locateInOutbounds(body_.value("outbounds", Json::array()), tag);
        if (!location.dividerIndex) {
            log_.warning(QStringLiteral("Auto routing: alphabetical divider not found in subscription — no server "
                                        "treated as unrouted"));
        }
        category_ = resolveServerRoutingCategory(server.region.countryCode, location.dividerIndex,
                                                 selectedTitle(server), location.selectedIndex);
        const auto index = [](std::optional<int> value) { return value ? QString::number(*value) : QStringLiteral("null"); };
        log_.info(QStringLiteral("Auto routing: category=%1 (index=%2, divider=%3)")
                      .arg(categoryName(*category_), index(location.selectedIndex), index(location.dividerIndex)));
    }

    // ---- R2: the subscription's own domain rules give way to the user's
    void stripDomainRules() {
        auto route = body_.find("route");
        if (route == body_.end() || !route->is_object()) return;
        auto rules = route->find("rules");
        if (rules == route->end() || !rules->is_array()) return;
        static const char *const keys[] = {"rule_set", "domain", "domain_suffix", "domain_keyword", "domain_regex"};
        Json kept = Json::array();
        int removed = 0;
        for (const auto &rule : *rules) {
            const bool domainRule = rule.is_object() && std::any_of(std::begin(keys), std::end(keys),
                                                                    [&](const char *key) { return rule.contains(key); });
            if (domainRule) {
                ++removed;
            } else {
                kept.push_back(rule);
            }
        }
        *rules = std::move(kept);
        if (removed > 0) {
            log_.info(QStringLiteral("Route patched: preset %1 stripped %2 subscription domain-direct rule(s)")
                          .arg(quoted(key(in_.preset)))
                          .arg(removed));
        }
    }

    // ---- R3: split tunnelling, site categories, block list, applications
    void addUserRules() {
        if (in_.hosts.isEmpty() && in_.blockedHosts.isEmpty() && in_.siteCategories.isEmpty() &&
            in_.applications.isEmpty() && !profileRuleSets_) {
            return;
        }
        Json route = body_.value("route", Json::object());
        Json oldRules = route.value("rules", Json::array());

        Json categoryEntries = Json::array();
        QStringList categoryTags;
        QStringList missing;
        for (const QString &id : in_.siteCategories) {
            const QString file = in_.ruleSetDir + QStringLiteral("/rulessite/geosite-") + id + QStringLiteral(".srs");
            if (!QFile::exists(file)) {
                missing.append(id);
                continue;
            }
            const QString tag = QStringLiteral("geosite-") + id;
            categoryEntries.push_back(Json{{"type", "local"}, {"tag", toUtf8(tag)}, {"format", "binary"},
                                           {"path", toUtf8(singboxPath(in_.base, file))}});
            categoryTags.append(tag);
        }
        if (!missing.isEmpty()) {
            log_.warning(QStringLiteral("GeoSite rule-set(s) skipped: no longer available on disk — ") +
                         missing.join(QStringLiteral(", ")));
        }
        if (!categoryEntries.empty()) {
            Json sets = route.value("rule_set", Json::array());
            for (auto &entry : categoryEntries) sets.push_back(entry);
            route["rule_set"] = std::move(sets);
        }

        Json blockRules = Json::array();
        for (const QString &host : in_.blockedHosts) {
            blockRules.push_back(Json{{"domain_suffix", Json::array({toUtf8(host)})}, {"action", "reject"}});
        }
        Json urlRules = Json::array();
        for (const QString &host : in_.hosts) {
            urlRules.push_back(Json{{"domain_suffix", Json::array({toUtf8(host)})}, {"outbound", toUtf8(urlOutbound_)}});
        }
        if (!categoryTags.isEmpty()) {
            urlRules.push_back(Json{{"rule_set", toJsonArray(categoryTags)}, {"outbound", toUtf8(urlOutbound_)}});
        }
        if (urlOutbound_ == QLatin1String("direct")) {
            directHosts_ = in_.hosts;
            for (const QString &tag : categoryTags) addDirectTag(tag);
        }

        std::optional<Json> appRule;
        if (!in_.applications.isEmpty()) {
            const QString outbound =
                in_.appMode == PerAppProxyMode::include ? QStringLiteral("mainSelector") : QStringLiteral("direct");
            appRule = Json{{"process_path", toJsonArray(in_.applications)}, {"outbound", toUtf8(outbound)}};
            log_.info(QStringLiteral("Route patched: %1 app(s) by process_path → %2").arg(in_.applications.size()).arg(outbound));
            if (in_.appMode == PerAppProxyMode::exclude) directApps_ = in_.applications;
        }

        Json rules = Json::array();
        const auto appendAll = [&](const Json &list) {
            for (const auto &rule : list) rules.push_back(rule);
        };
        const int sniff = firstWithAction(oldRules, "sniff");
        const int split = sniff < 0 ? 0 : sniff + 1;
        for (int i = 0; i < split; ++i) rules.push_back(oldRules[static_cast<size_t>(i)]);
        appendAll(blockRules);
        if (appRule) rules.push_back(*appRule);
        for (size_t i = static_cast<size_t>(split); i < oldRules.size(); ++i) rules.push_back(oldRules[i]);
        appendAll(urlRules);
        route["rules"] = std::move(rules);

        if (in_.urlMode == PerAppProxyMode::include &&
            (!in_.hosts.isEmpty() || !in_.siteCategories.isEmpty() || profileRuleSets_)) {
            route["final"] = "direct";
            finalSet_ = true;
        }
        if (in_.appMode == PerAppProxyMode::include && !in_.applications.isEmpty()) {
            route["final"] = "direct";
            finalSet_ = true;
        }
        body_["route"] = std::move(route);
    }

    // ---- 4: the main selector
    void patchMainSelector() {
        Json &outbounds = body_["outbounds"];
        auto selector = std::find_if(outbounds.begin(), outbounds.end(), [](const Json &outbound) {
            const auto type = jsonString(outbound, "type");
            return type && *type == QLatin1String("selector");
        });
        if (selector == outbounds.end()) {
            log_.warning(QStringLiteral("loadFullJsonConfig: no selector outbound found"));
            return;
        }
        Json copy = *selector;
        const std::optional<QString> oldTag = jsonString(copy, "tag");
        if (oldTag != QStringLiteral("mainSelector")) {
            copy["tag"] = kMainSelector;
            log_.info(QStringLiteral("loadFullJsonConfig: renamed selector %1 → mainSelector").arg(quoted(oldTag.value_or(QString()))));
        }
        if (in_.selectedServer) {
            const auto &configurations = in_.selectedServer->user.configurations;
            const auto tag = configurations.isEmpty() ? std::nullopt : tagFromUrl(configurations.first().url);
            log_.info(QStringLiteral("loadFullJsonConfig: selectedTag=") + tag.value_or(QStringLiteral("null")));
            // A tag that names no outbound of this body (a server of an older subscription)
            // would make the selector point at nothing, and the core refuse to start.
            const bool known = tag && std::any_of(outbounds.begin(), outbounds.end(), [&](const Json &outbound) {
                                   return jsonString(outbound, "tag") == tag;
                               });
            if (tag && !known) log_.warning(QStringLiteral("loadFullJsonConfig: selected server is not in this configuration"));
            if (tag && known) {
                const Json old = copy.value("outbounds", Json::array());
                const std::string wanted = toUtf8(*tag);
                const bool inList = std::any_of(old.begin(), old.end(), [&](const Json &m) { return m == wanted; });
                log_.info(QStringLiteral("loadFullJsonConfig: tagInList=%1, outbounds_count=%2")
                              .arg(inList ? QStringLiteral("true") : QStringLiteral("false"))
                              .arg(old.size()));
                Json members = Json::array({wanted});
                for (const auto &member : old) {
                    if (member != wanted) members.push_back(member);
                }
                copy["default"] = wanted;
                copy["outbounds"] = std::move(members);
            }
        }
        *selector = std::move(copy);
        if (oldTag && *oldTag != QLatin1String(kMainSelector)) renameSelectorReferences(toUtf8(*oldTag));

        auto route = body_.find("route");
        if (route == body_.end() || !route->is_object()) return;
        Json patched = *route;
        if (oldTag && *oldTag != QLatin1String(kMainSelector)) {
            const std::string old = toUtf8(*oldTag);
            if (patched.value("final", Json()) == old) patched["final"] = kMainSelector;
            if (patched.contains("rules") && patched["rules"].is_array()) {
                for (auto &rule : patched["rules"]) {
                    if (rule.is_object() && rule.value("outbound", Json()) == old) rule["outbound"] = kMainSelector;
                }
            }
        }
        const Json final = patched.value("final", Json());
        if (final.is_null() || (oldTag && final == toUtf8(*oldTag))) patched["final"] = kMainSelector;
        *route = std::move(patched);
    }

    // The renamed selector may also be named as a detour or a group member; left under
    // its old tag those references would point at nothing and the core would refuse
    // the whole configuration.
    void renameSelectorReferences(const std::string &oldTag) {
        const auto rename = [&](Json &object, const char *key) {
            if (object.is_object() && object.value(key, Json()) == oldTag) object[key] = kMainSelector;
        };
        for (auto &outbound : body_["outbounds"]) {
            rename(outbound, "detour");
            if (outbound.is_object() && outbound.contains("outbounds") && outbound["outbounds"].is_array()) {
                for (auto &member : outbound["outbounds"]) {
                    if (member == oldTag) member = kMainSelector;
                }
            }
        }
        if (body_.contains("dns") && body_["dns"].is_object() && body_["dns"].contains("servers") && body_["dns"]["servers"].is_array()) {
            for (auto &server : body_["dns"]["servers"]) rename(server, "detour");
        }
        if (body_.contains("route") && body_["route"].is_object() && body_["route"].contains("rule_set") &&
            body_["route"]["rule_set"].is_array()) {
            for (auto &entry : body_["route"]["rule_set"]) rename(entry, "download_detour");
        }
    }

    // ---- 5: the local control interface
    void patchExperimental() {
        Json experimental = body_.value("experimental", Json::object());
        Json clash = experimental.value("clash_api", Json::object());
        if (in_.clashApiPort) clash["external_controller"] = toUtf8(QStringLiteral("127.0.0.1:") + *in_.clashApiPort);
        if (in_.clashApiToken) clash["secret"] = toUtf8(*in_.clashApiToken);
        clash.erase("external_ui");
        clash.erase("external_ui_download_url");
        clash.erase("external_ui_download_detour");
        experimental["clash_api"] = std::move(clash);
        experimental["cache_file"] =
            Json{{"path", toUtf8(singboxPath(in_.base, pathUnderBase(in_.base, QStringLiteral("cache.db"))))}, {"cache_id", "nimbra"}};
        body_["experimental"] = std::move(experimental);
    }

    // ---- 6: the core log
    void patchLog() {
        Json log = body_.value("log", Json::object());
        const QString output = pathUnderBase(in_.base, QStringLiteral("singbox.log"));
        log["output"] = toUtf8(singboxPath(in_.base, output));
        log["disabled"] = false;
        if (!log.contains("level")) log["level"] = "debug";
        if (!log.contains("timestamp")) log["timestamp"] = true;
        body_["log"] = std::move(log);
        log_.info(QStringLiteral("Log patched: output forced to ") + output);
    }

    // ---- 7: inbounds
    void patchInbounds() {
        auto inbounds = body_.find("inbounds");
        if (inbounds == body_.end() || !inbounds->is_array()) {
            // A body without inbounds would connect with nothing capturing traffic.
            if (!usesTun(in_.tunnelMode)) return;
            body_["inbounds"] = Json::array();
            inbounds = body_.find("inbounds");
        }
        const bool ipv6 = in_.hasRealIpv6 && in_.strategy != QStringLiteral("ipv4_only");
        Json patched = Json::array();
        bool hasMixed = false;
        bool hasTun = false;
        for (const auto &inbound : *inbounds) {
            const QString type = jsonString(inbound, "type").value_or(QString());
            if (type == QLatin1String("mixed")) {
                patched.push_back(patchedMixedInbound(inbound, in_.mixedPort));
                log_.info(QStringLiteral("Inbound patched: mixed-in listens on %1").arg(in_.mixedPort));
                hasMixed = true;
            } else if (type == QLatin1String("tun")) {
                if (!usesTun(in_.tunnelMode)) {
                    log_.info(QStringLiteral("Inbound dropped: tun is off in ") + key(in_.tunnelMode));
                    continue;
                }
                patched.push_back(patchedTun(inbound, ipv6));
                hasTun = true;
            } else if (type == QLatin1String("socks") || type == QLatin1String("http")) {
                // Another local proxy of the body: as the mixed one, never for the network.
                Json copy = inbound;
                copy["listen"] = "127.0.0.1";
                patched.push_back(std::move(copy));
            } else {
                patched.push_back(inbound);
            }
        }
        if (usesTun(in_.tunnelMode) && !hasTun) {
            // The mode asks for the tunnel: without a device "Connected" would capture nothing.
            Json tun = {{"type", "tun"}, {"tag", "tun-in"}, {"address", Json::array({"172.19.0.1/30"})},
                        {"auto_route", true}, {"strict_route", true}};
            if (ipv6) tun["address"].push_back("fdfe:dcba:9876::1/126");
            patched.push_back(patchedTun(tun, ipv6));
            log_.info(QStringLiteral("Inbound added: tun-in on nimbra-tun (the configuration had no tun inbound)"));
        }
        if (usesSystemProxy(in_.tunnelMode) && !hasMixed) {
            patched.push_back(patchedMixedInbound(Json{{"type", "mixed"}, {"tag", "mixed-in"}}, in_.mixedPort));
            log_.info(QStringLiteral("Inbound added: mixed-in on %1").arg(in_.mixedPort));
        }
        *inbounds = std::move(patched);
    }

    Json patchedTun(const Json &inbound, bool ipv6) {
        Json copy = inbound;
        for (const char *key : {"interface_name", "platform", "gso", "gso_max_size", "override_android_vpn", "auto_detect_interface"}) {
            copy.erase(key);
        }
        copy["stack"] = "gvisor";
        if (!ipv6 && copy.contains("address") && copy["address"].is_array()) {
            Json kept = Json::array();
            for (const auto &address : copy["address"]) {
                if (!(address.is_string() && address.get<std::string>().find(':') != std::string::npos)) kept.push_back(address);
            }
            if (kept.size() != copy["address"].size()) {
                log_.info(QStringLiteral("Tun patched: stripped IPv6 address(es) from tun inbound"));
            }
            copy["address"] = std::move(kept);
        }
        copy["interface_name"] = "nimbra-tun";
        copy["mtu"] = 1400;
        if (in_.allowLocal) {
            copy["inet4_route_exclude_address"] = toJsonArray(kLocalIpv4Ranges);
            if (ipv6) copy["inet6_route_exclude_address"] = toJsonArray(kLocalIpv6Ranges);
            log_.info(QStringLiteral("Tun patched: local network kept off the tunnel (") +
                      kLocalIpv4Ranges.join(QStringLiteral(", ")) + QLatin1Char(')'));
        }
        return copy;
    }

    // ---- R4: route patches
    QCoro::Task<> patchRoute(const RemoteRuleSetResolver &remote) {
        if (!body_.contains("route") || !body_["route"].is_object()) co_return;
        Json route = body_["route"];
        for (const char *section : {"geoip", "geosite"}) {
            if (route.contains(section) && route[section].is_object()) {
                route[section].erase("download_url");
                route[section].erase("download_detour");
            }
        }

        // The preset rule sets, once each, in the order they are named.
        QList<QPair<QString, QString>> pairs;
        const auto addPair = [&](ServerPreset preset) {
            const auto tag = presetRuleSetTag(preset);
            const auto file = presetRuleSetLocalPath(preset);
            if (!tag || !file) return;
            if (std::none_of(pairs.begin(), pairs.end(), [&](const auto &p) { return p.first == *tag; })) pairs.append({*tag, *file});
        };
        addPair(in_.preset);
        if (in_.includesWhitelist && !autoRouting_) addPair(ServerPreset::whitelist);
        if (in_.includesRuDirect && !autoRouting_) addPair(ServerPreset::ruDirect);
        if (category_ == ServerRoutingCategory::lte) addPair(ServerPreset::whitelist);
        if (category_ == ServerRoutingCategory::ruDirect) addPair(ServerPreset::ruDirect);
        QStringList directTags;
        if (const auto own = presetRuleSetTag(in_.preset)) directTags.append(*own);
        if (category_ == ServerRoutingCategory::lte) directTags.append(QStringLiteral("preset-whitelist"));
        if (category_ == ServerRoutingCategory::ruDirect) directTags.append(QStringLiteral("preset-ru"));

        Json entries = route.value("rule_set", Json::array());
        QStringList missing;
        for (const auto &[tag, file] : pairs) {
            const QString path = in_.ruleSetDir + QLatin1Char('/') + file;
            if (!QFile::exists(path)) {
                missing.append(tag);
                continue;
            }
            entries.push_back(Json{{"type", "local"}, {"tag", toUtf8(tag)}, {"format", "binary"},
                                   {"path", toUtf8(singboxPath(in_.base, path))}});
        }
        if (!missing.isEmpty()) {
            log_.warning(QStringLiteral("Preset rule-set(s) skipped: no longer available on disk — ") +
                         missing.join(QStringLiteral(", ")));
        }
        entries = co_await remote(std::move(entries), in_.base);
        route["rule_set"] = entries;
        QStringList available;
        for (const auto &entry : entries) {
            if (const auto tag = jsonString(entry, "tag")) available.append(*tag);
        }

        if (route.contains("rules") && route["rules"].is_array()) {
            Json kept = Json::array();
            for (auto rule : route["rules"]) {
                const Json sets = rule.is_object() ? rule.value("rule_set", Json()) : Json();
                if (sets.is_string()) {
                    if (available.contains(fromUtf8(sets.get<std::string>()))) kept.push_back(std::move(rule));
                } else if (sets.is_array()) {
                    Json left = Json::array();
                    for (const auto &tag : sets) {
                        if (tag.is_string() && available.contains(fromUtf8(tag.get<std::string>()))) left.push_back(tag);
                    }
                    if (left.empty()) continue;
                    rule["rule_set"] = std::move(left);
                    kept.push_back(std::move(rule));
                } else {
                    kept.push_back(std::move(rule));
                }
            }
            route["rules"] = std::move(kept);
        }
        route.erase("override_android_vpn");

        const bool ipCheck = category_ == ServerRoutingCategory::ruDirect || category_ == ServerRoutingCategory::lte ||
                             in_.preset == ServerPreset::whitelist || in_.preset == ServerPreset::ruDirect;
        if (!pairs.isEmpty() || ipCheck) {
            Json rules = route.value("rules", Json::array());
            const int sniff = firstWithAction(rules, "sniff");
            int point = sniff < 0 ? 0 : sniff + 1;
            while (point < static_cast<int>(rules.size()) && hasAction(rules[static_cast<size_t>(point)], "reject")) ++point;
            if (ipCheck) {
                Json domains = Json::array();
                Json suffixes = Json::array();
                QStringList names;
                for (const char *domain : kIpCheckDomains) {
                    domains.push_back(domain);
                    suffixes.push_back(std::string(".") + domain);
                    names.append(QString::fromLatin1(domain));
                }
                insertAt(rules, point++, Json{{"domain", domains}, {"domain_suffix", suffixes}, {"outbound", kMainSelector}});
                const QString ahead = category_ ? categoryName(*category_) : key(in_.preset);
                log_.info(QStringLiteral("Route patched: ") + names.join(QStringLiteral(", ")) +
                          QStringLiteral(" kept on VPN ahead of ") + ahead);
            }
            for (const auto &pair : pairs) {
                const QString &tag = pair.first;
                if (!available.contains(tag)) {
                    log_.warning(QStringLiteral("Rule-set %1 unavailable — skipped").arg(quoted(tag)));
                    continue;
                }
                const QString outbound = directTags.contains(tag) ? QStringLiteral("direct") : urlOutbound_;
                insertAt(rules, point++, Json{{"rule_set", toUtf8(tag)}, {"outbound", toUtf8(outbound)}});
                if (outbound == QLatin1String("direct")) addDirectTag(tag);
                log_.info(QStringLiteral("Route patched: rule-set %1 → %2").arg(quoted(tag), outbound));
            }
            route["rules"] = std::move(rules);
        }

        if (!finalSet_) route["final"] = kMainSelector;
        route["default_domain_resolver"] = in_.encrypt ? "user_doh" : "dns_direct_bootstrap";

        if (route.contains("rules") && route["rules"].is_array()) {
            Json &rules = route["rules"];
            const int sniff = firstWithAction(rules, "sniff");
            if (in_.strategy && sniff >= 0) {
                insertAt(rules, sniff + 1,
                         Json{{"action", "resolve"}, {"strategy", toUtf8(*in_.strategy)}, {"server", "dns_proxy"}});
                log_.info(QStringLiteral("Route patched: inserted resolve(strategy=%1, server=dns_proxy) after sniff").arg(*in_.strategy));
            }
        }
        if (!in_.allowLocal) {
            Json rules = route.value("rules", Json::array());
            const int hijack = firstWithAction(rules, "hijack-dns");
            const int sniff = firstWithAction(rules, "sniff");
            const int point = hijack >= 0 ? hijack + 1 : (sniff >= 0 ? sniff + 1 : 0);
            insertAt(rules, point, Json{{"ip_is_private", true}, {"action", "reject"}});
            route["rules"] = std::move(rules);
            log_.info(QStringLiteral("Route patched: local network blocked (reject)"));
        }
        body_["route"] = std::move(route);
    }

    // ---- D1: resolving what goes direct
    void patchDirectResolving() {
        localDirect_ = !in_.encrypt && (!directHosts_.isEmpty() || !directTags_.isEmpty());
        directResolver_ = localDirect_ ? QStringLiteral("dns_direct_local") : QStringLiteral("dns_direct_bootstrap");
        osBootstrap_ = in_.encrypt && in_.resolver.isEncrypted && resolverHostIsName_;

        const bool anyDirect = !directHosts_.isEmpty() || !directTags_.isEmpty() || !directApps_.isEmpty();
        auto route = body_.find("route");
        if (anyDirect && route != body_.end() && route->is_object() && route->contains("rules") && (*route)["rules"].is_array()) {
            Json &rules = (*route)["rules"];
            const int resolve = firstWithAction(rules, "resolve");
            if (resolve >= 0) {
                const auto resolveRule = [&](const char *key, const QStringList &values) {
                    Json rule = Json{{key, toJsonArray(values)}, {"action", "resolve"}};
                    if (in_.strategy) rule["strategy"] = toUtf8(*in_.strategy);
                    rule["server"] = toUtf8(directResolver_);
                    return rule;
                };
                Json added = Json::array();
                if (!directApps_.isEmpty()) added.push_back(resolveRule("process_path", directApps_));
                if (!directHosts_.isEmpty()) added.push_back(resolveRule("domain_suffix", directHosts_));
                if (!directTags_.isEmpty()) added.push_back(resolveRule("rule_set", directTags_));
                rules.insert(rules.begin() + resolve, added.begin(), added.end());
                log_.info(QStringLiteral("Route patched: direct-bound resolve → ") + directResolver_);
            }
        }
        if (body_.contains("outbounds") && body_["outbounds"].is_array()) {
            for (auto &outbound : body_["outbounds"]) {
                if (jsonString(outbound, "type") == QStringLiteral("direct")) outbound["domain_resolver"] = toUtf8(directResolver_);
            }
        }
    }

    // ---- D2: the DNS section
    void patchDns() {
        Json dns = body_.value("dns", Json::object());
        Json servers = dns.value("servers", Json::array());
        Json oldRules = dns.value("rules", Json::array());
        const std::string address = toUtf8(in_.resolver.address);

        if (!hasServerTag(servers, "dns_block")) servers.push_back(Json{{"tag", "dns_block"}, {"address", "rcode://success"}});

        std::optional<std::string> resolutionServer;
        for (const auto &rule : oldRules) {
            if (rule.is_object() && rule.value("outbound", Json()) == "any" && rule.contains("server") && rule["server"].is_string()) {
                resolutionServer = rule["server"].get<std::string>();
                break;
            }
        }
        if (in_.encrypt && resolutionServer) {
            for (auto &server : servers) {
                if (server.value("tag", Json()) != *resolutionServer) continue;
                server["address"] = address;
                if (resolverHostIsName_) {
                    server["address_resolver"] = "dns_bootstrap";
                    if (!hasServerTag(servers, "dns_bootstrap")) {
                        servers.insert(servers.begin(), Json{{"tag", "dns_bootstrap"},
                                                             {"address", toUtf8(QStringLiteral("tcp://") + in_.resolver.plainIp)},
                                                             {"detour", "direct"}});
                        log_.info(QStringLiteral("DNS patched: injected dns_bootstrap for ") + resolverHost_);
                    }
                } else {
                    server.erase("address_resolver");
                }
                log_.info(QStringLiteral("DNS patched: proxy server %1 → %2").arg(quoted(fromUtf8(*resolutionServer)), in_.resolver.address));
                break;
            }
        }

        if ((localDirect_ || osBootstrap_) && !hasServerTag(servers, "dns_direct_local")) {
            Json local{{"tag", "dns_direct_local"}, {"address", "local"}, {"detour", "direct"}};
            if (localDirect_ && in_.strategy) local["strategy"] = toUtf8(*in_.strategy);
            servers.insert(servers.begin(), std::move(local));
            log_.info(QStringLiteral("DNS patched: injected \"dns_direct_local\" on the OS resolver"));
        }
        if (!hasServerTag(servers, "dns_direct_bootstrap")) {
            const bool useResolver = in_.encrypt && in_.resolver.isEncrypted;
            const QString bootstrapAddress =
                useResolver ? in_.resolver.address
                            : QStringLiteral("https://") + (in_.encrypt ? in_.resolver.plainIp : QStringLiteral("8.8.8.8")) +
                                  QStringLiteral("/dns-query");
            Json bootstrap{{"tag", "dns_direct_bootstrap"}, {"address", toUtf8(bootstrapAddress)}};
            if (useResolver && resolverHostIsName_) bootstrap["address_resolver"] = "dns_direct_local";
            bootstrap["detour"] = "direct";
            servers.push_back(std::move(bootstrap));
            log_.info(QStringLiteral("DNS patched: \"dns_direct_bootstrap\" → ") + bootstrapAddress);
        }
        if (in_.strategy && !hasServerTag(servers, "dns_proxy")) {
            Json proxy{{"tag", "dns_proxy"}, {"address", in_.encrypt ? address : std::string("https://8.8.8.8/dns-query")}};
            if (in_.encrypt && resolverHostIsName_) proxy["address_resolver"] = "dns_direct_bootstrap";
            proxy["detour"] = kMainSelector;
            servers.push_back(std::move(proxy));
            log_.info(QStringLiteral("DNS patched: injected \"dns_proxy\" behind the tunnel"));
        }
        if (in_.encrypt && !hasServerTag(servers, "user_doh")) {
            Json doh{{"tag", "user_doh"}, {"address", address}};
            if (resolverHostIsName_) doh["address_resolver"] = in_.resolver.isEncrypted ? "dns_direct_local" : "dns_direct_bootstrap";
            if (in_.strategy) doh["strategy"] = toUtf8(*in_.strategy);
            doh["detour"] = kMainSelector;
            servers.push_back(std::move(doh));
            log_.info(QStringLiteral("DNS patched: injected \"user_doh\" → ") + in_.resolver.address);
        }

        QStringList proxyNames;
        for (const auto &outbound : body_.value("outbounds", Json::array())) {
            const auto server = jsonString(outbound, "server");
            if (server && !server->isEmpty() && !isIpAddress(*server) && !proxyNames.contains(*server)) proxyNames.append(*server);
        }

        if (in_.encrypt) {
            QStringList fakeIp;
            for (const auto &server : servers) {
                const auto tag = jsonString(server, "tag");
                const bool isFake = jsonString(server, "type") == QStringLiteral("fakeip") ||
                                    jsonString(server, "address").value_or(QString()).startsWith(QLatin1String("fakeip"));
                if (tag && isFake) fakeIp.append(*tag);
            }
            int repointed = 0;
            for (auto &rule : oldRules) {
                const auto server = jsonString(rule, "server");
                if (!server || !fakeIp.contains(*server)) continue;
                rule["server"] = "user_doh";
                if (in_.strategy) {
                    rule["strategy"] = toUtf8(*in_.strategy);
                } else {
                    rule.erase("strategy");
                }
                ++repointed;
            }
            log_.info(QStringLiteral("DNS patched: bypassed fakeip, repointed %1 rule(s) → user_doh").arg(repointed));
        }

        const std::string direct = toUtf8(directResolver_);
        const std::string directOrBlock = localDirect_ ? "dns_block" : direct;
        Json rules = Json::array();
        if (resolutionServer) rules.push_back(Json{{"outbound", "any"}, {"server", *resolutionServer}});
        if (!directHosts_.isEmpty()) {
            rules.push_back(Json{{"domain_suffix", toJsonArray(directHosts_)}, {"query_type", Json::array({"HTTPS"})}, {"server", directOrBlock}});
        }
        if (!directTags_.isEmpty()) {
            rules.push_back(Json{{"rule_set", toJsonArray(directTags_)}, {"query_type", Json::array({"HTTPS"})}, {"server", directOrBlock}});
        }
        rules.push_back(Json{{"query_type", Json::array({"HTTPS"})}, {"server", in_.encrypt ? "user_doh" : "dns_block"}});
        for (const QString &host : in_.blockedHosts) {
            rules.push_back(Json{{"domain_suffix", Json::array({toUtf8(host)})}, {"server", "dns_block"}, {"disable_cache", true}});
        }
        if (!proxyNames.isEmpty()) rules.push_back(Json{{"domain", toJsonArray(proxyNames)}, {"server", "dns_direct_bootstrap"}});
        if (!directApps_.isEmpty()) rules.push_back(Json{{"process_path", toJsonArray(directApps_)}, {"server", direct}});
        if (!directHosts_.isEmpty() && directTags_.isEmpty()) {
            rules.push_back(Json{{"domain_suffix", toJsonArray(directHosts_)}, {"server", direct}});
        } else if (directHosts_.isEmpty() && !directTags_.isEmpty()) {
            rules.push_back(Json{{"rule_set", toJsonArray(directTags_)}, {"server", direct}});
        } else if (!directHosts_.isEmpty()) {
            rules.push_back(Json{{"type", "logical"},
                                 {"mode", "or"},
                                 {"rules", Json::array({Json{{"domain_suffix", toJsonArray(directHosts_)}},
                                                        Json{{"rule_set", toJsonArray(directTags_)}}})},
                                 {"server", direct}});
        }
        for (const auto &rule : oldRules) rules.push_back(rule);
        if (!directHosts_.isEmpty() || !directTags_.isEmpty()) {
            log_.info(QStringLiteral("DNS patched: %1 host(s) and %2 rule-set(s) bound to direct resolve via %3")
                          .arg(directHosts_.size())
                          .arg(directTags_.size())
                          .arg(directResolver_));
        }

        if (in_.strategy) {
            const Json old = dns.value("strategy", Json());
            dns["strategy"] = toUtf8(*in_.strategy);
            if (!old.is_null()) {
                for (auto &server : servers) {
                    if (server.value("tag", Json()) == "dns_direct_bootstrap") server["strategy"] = old;
                }
            }
            const QString oldText = old.is_string() ? fromUtf8(old.get<std::string>()) : QStringLiteral("none");
            log_.info(QStringLiteral("DNS patched: strategy %1 → %2 (bootstrap kept at %1)").arg(oldText, *in_.strategy));
        }
        dns["servers"] = std::move(servers);
        dns["rules"] = std::move(rules);
        dns["final"] = "dns_direct_bootstrap";
        body_["dns"] = std::move(dns);
        log_.info(QStringLiteral("DNS patched: %1 block rules prepended (fakeipBypassed=%2)")
                      .arg(in_.blockedHosts.size())
                      .arg(in_.encrypt ? QStringLiteral("true") : QStringLiteral("false")));
    }

    // ---- 10: outbounds
    void patchOutbounds() {
        Json &outbounds = body_["outbounds"];
        if (!outbounds.is_array()) return;
        if (in_.strategy) {
            static const QStringList noStrategy{"direct", "block", "dns", "selector", "urltest", "loadbalance"};
            for (auto &outbound : outbounds) {
                const auto type = jsonString(outbound, "type");
                if (type && !noStrategy.contains(*type)) outbound["domain_strategy"] = toUtf8(*in_.strategy);
            }
            log_.info(QStringLiteral("Outbounds: set domain_strategy=%1 on proxy outbounds").arg(*in_.strategy));
        }
        int changed = 0;
        for (auto &outbound : outbounds) {
            if (jsonString(outbound, "type") != QStringLiteral("urltest")) continue;
            if (outbound.value("interrupt_exist_connections", Json()) == true) continue;
            outbound["interrupt_exist_connections"] = true;
            ++changed;
        }
        if (changed > 0) {
            log_.info(QStringLiteral("Outbounds: set interrupt_exist_connections=true on %1 urltest group(s)").arg(changed));
        }
    }

private:
    void addDirectTag(const QString &tag) {
        if (!directTags_.contains(tag)) directTags_.append(tag);
    }

    Json &body_;
    const FullConfigInputs &in_;
    Logger &log_;
    QString urlOutbound_;
    bool autoRouting_ = false;
    bool profileRuleSets_ = false;
    QString resolverHost_;
    bool resolverHostIsName_ = false;
    std::optional<ServerRoutingCategory> category_;
    bool finalSet_ = false;
    QStringList directHosts_;
    QStringList directTags_;
    QStringList directApps_;
    bool localDirect_ = false;
    bool osBootstrap_ = false;
    QString directResolver_;
};

}  // namespace

FullConfigBuilder::FullConfigBuilder(std::shared_ptr<Logger> logger, RemoteRuleSetResolver remoteRuleSets)
    : logger_(std::move(logger)), remoteRuleSets_(std::move(remoteRuleSets)) {}

QCoro::Task<Json> FullConfigBuilder::build(Json body, FullConfigInputs inputs) {
    auto logger = logger_;
    const RemoteRuleSetResolver remote = remoteRuleSets_;
    if (!body.is_object() || !body.contains("outbounds") || !body["outbounds"].is_array()) {
        throw Error(QStringLiteral("The configuration has no outbounds list"));
    }
    Rewrite rewrite(body, inputs, *logger);
    rewrite.resolveCategory();
    rewrite.stripDomainRules();
    rewrite.addUserRules();
    rewrite.patchMainSelector();
    rewrite.patchExperimental();
    rewrite.patchLog();
    rewrite.patchInbounds();
    co_await rewrite.patchRoute(remote);
    rewrite.patchDirectResolving();
    rewrite.patchDns();
    rewrite.patchOutbounds();
    co_return body;
}

}  // namespace nimbra
