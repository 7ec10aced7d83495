/*
 * Rebuilds the body's "dns" section. It makes sure a blocking server exists, finds the server that
 * resolves the proxies' own names, and points that server at the user's resolver when encrypting.
 * It then adds the client's servers, redirects fake-IP rules and puts the client's rules ahead of
 * the subscription's. The user's strategy is applied last. It reads localDirect, osBootstrap and
 * directResolver from the context, and sets dns_direct_bootstrap, which it also ensures exists, as
 * the final server.
 */
#include "features/vpn_config/full_config/full_config_sections.h"

#include "core/logger/logger.h"

namespace nimbra::full_config {

namespace {

// The server of the subscription's {"outbound": "any"} rule: the one that resolves the
// proxy servers' own names.
std::optional<std::string> resolutionServerOf(const Json &rules) {
    for (const auto &rule : rules) {
        // The first matching rule wins; a rule without an "outbound" key yields null and does not
        // match.
        if (rule.is_object() && rule.value("outbound", Json()) == "any" && rule.contains("server") && rule["server"].is_string()) {
            return rule["server"].get<std::string>();
        }
    }
    return std::nullopt;
}

// With encryption on, that server asks the user's resolver (by a plain bootstrap when the
// resolver is named rather than numbered).
void pointResolutionServerAtUserResolver(FullConfigContext &context, Json &servers, const std::string &resolutionServer) {
    const FullConfigInputs &in = context.in;
    for (auto &server : servers) {
        // Only the first server with that tag is changed, because of the break below.
        if (server.value("tag", Json()) != resolutionServer) continue;
        server["address"] = toUtf8(in.resolver.address);
        // A named resolver gets a plain TCP bootstrap to its plain IP, sent direct; a numbered one
        // needs none, so any old address_resolver is removed.
        if (context.resolverHostIsName) {
            server["address_resolver"] = "dns_bootstrap";
            if (!hasServerTag(servers, "dns_bootstrap")) {
                servers.insert(servers.begin(), Json{{"tag", "dns_bootstrap"},
                                                     {"address", toUtf8(QStringLiteral("tcp://") + in.resolver.plainIp)},
                                                     {"detour", "direct"}});
                context.log.info(QStringLiteral("DNS patched: injected dns_bootstrap for ") + context.resolverHost);
            }
        } else {
            server.erase("address_resolver");
        }
        context.log.info(QStringLiteral("DNS patched: proxy server %1 → %2")
                             .arg(quoted(fromUtf8(resolutionServer)), in.resolver.address));
        break;
    }
}

// The servers the rules below name, unless the body has them: the OS resolver for direct
// traffic, the direct bootstrap, the strategy's resolver behind the tunnel, the user's DoH.
void addClientDnsServers(FullConfigContext &context, Json &servers) {
    const FullConfigInputs &in = context.in;
    Logger &log = context.log;
    const std::string address = toUtf8(in.resolver.address);
    // For example, with localDirect false and osBootstrap true the server is added without a
    // strategy, since it only bootstraps the encrypted resolver.
    if ((context.localDirect || context.osBootstrap) && !hasServerTag(servers, "dns_direct_local")) {
        Json local{{"tag", "dns_direct_local"}, {"address", "local"}, {"detour", "direct"}};
        if (context.localDirect && in.strategy) local["strategy"] = toUtf8(*in.strategy);
        servers.insert(servers.begin(), std::move(local));
        log.info(QStringLiteral("DNS patched: injected \"dns_direct_local\" on the OS resolver"));
    }
    if (!hasServerTag(servers, "dns_direct_bootstrap")) {
        const bool useResolver = in.encrypt && in.resolver.isEncrypted;
        const QString bootstrapAddress =
            useResolver ? in.resolver.address
                        : QStringLiteral("https://") + (in.encrypt ? in.resolver.plainIp : QStringLiteral("8.8.8.8")) +
                              QStringLiteral("/dns-query");
        Json bootstrap{{"tag", "dns_direct_bootstrap"}, {"address", toUtf8(bootstrapAddress)}};
        // This pairs with osBootstrap, which is set for the same case and makes sure
        // dns_direct_local exists.
        if (useResolver && context.resolverHostIsName) bootstrap["address_resolver"] = "dns_direct_local";
        bootstrap["detour"] = "direct";
        servers.push_back(std::move(bootstrap));
        log.info(QStringLiteral("DNS patched: \"dns_direct_bootstrap\" → ") + bootstrapAddress);
    }
    // The tunnel-side resolver exists only when the user chose a strategy.
    if (in.strategy && !hasServerTag(servers, "dns_proxy")) {
        Json proxy{{"tag", "dns_proxy"}, {"address", in.encrypt ? address : std::string("https://8.8.8.8/dns-query")}};
        if (in.encrypt && context.resolverHostIsName) proxy["address_resolver"] = "dns_direct_bootstrap";
        proxy["detour"] = kMainSelector;
        servers.push_back(std::move(proxy));
        log.info(QStringLiteral("DNS patched: injected \"dns_proxy\" behind the tunnel"));
    }
    if (in.encrypt && !hasServerTag(servers, "user_doh")) {
        Json doh{{"tag", "user_doh"}, {"address", address}};
        // An encrypted named resolver is found by the OS resolver; a plain named one is found
        // through the direct bootstrap, which then points at a plain IP.
        if (context.resolverHostIsName) doh["address_resolver"] = in.resolver.isEncrypted ? "dns_direct_local" : "dns_direct_bootstrap";
        if (in.strategy) doh["strategy"] = toUtf8(*in.strategy);
        doh["detour"] = kMainSelector;
        servers.push_back(std::move(doh));
        log.info(QStringLiteral("DNS patched: injected \"user_doh\" → ") + in.resolver.address);
    }
}

// The proxy servers named by a host name, once each.
QStringList proxyServerNames(const Json &outbounds) {
    QStringList proxyNames;
    for (const auto &outbound : outbounds) {
        const auto server = jsonString(outbound, "server");
        if (server && !server->isEmpty() && !isIpAddress(*server) && !proxyNames.contains(*server)) proxyNames.append(*server);
    }
    return proxyNames;
}

// With encryption on, the rules that answered with fake IPs ask the user's DoH instead.
void bypassFakeIp(FullConfigContext &context, const Json &servers, Json &rules) {
    QStringList fakeIp;
    for (const auto &server : servers) {
        const auto tag = jsonString(server, "tag");
        // A server counts as fake-IP either by its type or by an address starting with "fakeip".
        const bool isFake = jsonString(server, "type") == QStringLiteral("fakeip") ||
                            jsonString(server, "address").value_or(QString()).startsWith(QLatin1String("fakeip"));
        if (tag && isFake) fakeIp.append(*tag);
    }
    int repointed = 0;
    for (auto &rule : rules) {
        const auto server = jsonString(rule, "server");
        if (!server || !fakeIp.contains(*server)) continue;
        rule["server"] = "user_doh";
        if (context.in.strategy) {
            rule["strategy"] = toUtf8(*context.in.strategy);
        } else {
            // Without a user strategy the rule loses its own, rather than keeping the fake-IP one.
            rule.erase("strategy");
        }
        ++repointed;
    }
    // Logged even when no rule was repointed.
    context.log.info(QStringLiteral("DNS patched: bypassed fakeip, repointed %1 rule(s) → user_doh").arg(repointed));
}

// The client's rules ahead of the subscription's: the proxy servers' resolution, HTTPS
// records, the block list, the proxy servers' names, and what goes direct.
Json clientDnsRules(FullConfigContext &context, const std::optional<std::string> &resolutionServer,
                    const QStringList &proxyNames, const Json &oldRules) {
    const FullConfigInputs &in = context.in;
    const QStringList &directHosts = context.directHosts;
    const QStringList &directTags = context.directTags;
    const std::string direct = toUtf8(context.directResolver);
    // With localDirect, HTTPS records for direct hosts are blocked; otherwise they are asked of
    // the direct resolver.
    const std::string directOrBlock = context.localDirect ? "dns_block" : direct;
    Json rules = Json::array();
    if (resolutionServer) rules.push_back(Json{{"outbound", "any"}, {"server", *resolutionServer}});
    if (!directHosts.isEmpty()) {
        rules.push_back(Json{{"domain_suffix", toJsonArray(directHosts)}, {"query_type", Json::array({"HTTPS"})}, {"server", directOrBlock}});
    }
    if (!directTags.isEmpty()) {
        rules.push_back(Json{{"rule_set", toJsonArray(directTags)}, {"query_type", Json::array({"HTTPS"})}, {"server", directOrBlock}});
    }
    // Every remaining HTTPS query goes to the user's DoH when encrypting, and is blocked
    // otherwise.
    rules.push_back(Json{{"query_type", Json::array({"HTTPS"})}, {"server", in.encrypt ? "user_doh" : "dns_block"}});
    for (const QString &host : in.blockedHosts) {
        // One rule per blocked host, uncached, so a later change to the list is not masked by
        // cached answers.
        rules.push_back(Json{{"domain_suffix", Json::array({toUtf8(host)})}, {"server", "dns_block"}, {"disable_cache", true}});
    }
    if (!proxyNames.isEmpty()) rules.push_back(Json{{"domain", toJsonArray(proxyNames)}, {"server", "dns_direct_bootstrap"}});
    if (!context.directApps.isEmpty()) rules.push_back(Json{{"process_path", toJsonArray(context.directApps)}, {"server", direct}});
    // Hosts only, tags only, or both joined by a logical "or" rule; with neither, no direct rule
    // is added.
    if (!directHosts.isEmpty() && directTags.isEmpty()) {
        rules.push_back(Json{{"domain_suffix", toJsonArray(directHosts)}, {"server", direct}});
    } else if (directHosts.isEmpty() && !directTags.isEmpty()) {
        rules.push_back(Json{{"rule_set", toJsonArray(directTags)}, {"server", direct}});
    } else if (!directHosts.isEmpty()) {
        rules.push_back(Json{{"type", "logical"},
                             {"mode", "or"},
                             {"rules", Json::array({Json{{"domain_suffix", toJsonArray(directHosts)}},
                                                    Json{{"rule_set", toJsonArray(directTags)}}})},
                             {"server", direct}});
    }
    // The subscription's rules come after all of the client's, with fake-IP servers already
    // redirected.
    for (const auto &rule : oldRules) rules.push_back(rule);
    if (!directHosts.isEmpty() || !directTags.isEmpty()) {
        context.log.info(QStringLiteral("DNS patched: %1 host(s) and %2 rule-set(s) bound to direct resolve via %3")
                             .arg(directHosts.size())
                             .arg(directTags.size())
                             .arg(context.directResolver));
    }
    return rules;
}

// The user's strategy for the section; the direct bootstrap keeps the subscription's.
void applyDnsStrategy(FullConfigContext &context, Json &dns, Json &servers) {
    const auto &strategy = context.in.strategy;
    if (!strategy) return;
    // Kept before being overwritten, so the bootstrap can keep the subscription's value.
    const Json old = dns.value("strategy", Json());
    dns["strategy"] = toUtf8(*strategy);
    if (!old.is_null()) {
        for (auto &server : servers) {
            // When the subscription had no strategy, the bootstrap is left without one.
            if (server.value("tag", Json()) == "dns_direct_bootstrap") server["strategy"] = old;
        }
    }
    // A missing or non-string old strategy is logged as "none".
    const QString oldText = old.is_string() ? fromUtf8(old.get<std::string>()) : QStringLiteral("none");
    context.log.info(QStringLiteral("DNS patched: strategy %1 → %2 (bootstrap kept at %1)").arg(oldText, *strategy));
}

}  // namespace

void rewriteDnsSection(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    Json dns = context.body.value("dns", Json::object());
    Json servers = dns.value("servers", Json::array());
    Json oldRules = dns.value("rules", Json::array());

    // The blocking server answers every query with an empty success.
    if (!hasServerTag(servers, "dns_block")) servers.push_back(Json{{"tag", "dns_block"}, {"address", "rcode://success"}});
    const std::optional<std::string> resolutionServer = resolutionServerOf(oldRules);
    // Only when encrypting and the subscription has an {"outbound": "any"} rule.
    if (in.encrypt && resolutionServer) pointResolutionServerAtUserResolver(context, servers, *resolutionServer);
    addClientDnsServers(context, servers);
    // Missing outbounds give an empty array, and so no proxy-name rule.
    const QStringList proxyNames = proxyServerNames(context.body.value("outbounds", Json::array()));
    // Applied to the subscription's rules before clientDnsRules appends them.
    if (in.encrypt) bypassFakeIp(context, servers, oldRules);
    Json rules = clientDnsRules(context, resolutionServer, proxyNames, oldRules);
    applyDnsStrategy(context, dns, servers);

    dns["servers"] = std::move(servers);
    dns["rules"] = std::move(rules);
    // This server is always present, because addClientDnsServers adds it when missing.
    dns["final"] = "dns_direct_bootstrap";
    context.body["dns"] = std::move(dns);
    context.log.info(QStringLiteral("DNS patched: %1 block rules prepended (fakeipBypassed=%2)")
                         .arg(in.blockedHosts.size())
                         .arg(in.encrypt ? QStringLiteral("true") : QStringLiteral("false")));
}

}  // namespace nimbra::full_config
