/*
 * Chooses the DNS server that resolves direct traffic and records it in the context with
 * localDirect and osBootstrap. The DNS section rewrite reads these fields, so they must be set
 * before it runs. Resolve rules for direct apps, hosts and rule sets are inserted ahead of the
 * first existing resolve rule. Each direct outbound's domain_resolver is pointed at the chosen
 * server.
 */
#include "features/vpn_config/full_config/full_config_sections.h"

#include "core/logger/logger.h"

namespace nimbra::full_config {

void bindDirectTrafficResolver(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    Json &body = context.body;
    Logger &log = context.log;
    // The OS resolver is used only without encryption and when hosts or tags go direct. For
    // example, encrypt=false with one direct host gives "dns_direct_local", while encrypt=true
    // always gives "dns_direct_bootstrap".
    context.localDirect = !in.encrypt && (!context.directHosts.isEmpty() || !context.directTags.isEmpty());
    context.directResolver = context.localDirect ? QStringLiteral("dns_direct_local") : QStringLiteral("dns_direct_bootstrap");
    // An encrypted resolver known by host name needs the OS resolver to find its own address.
    context.osBootstrap = in.encrypt && in.resolver.isEncrypted && context.resolverHostIsName;

    // Direct apps count here, though they do not affect localDirect.
    const bool anyDirect = !context.directHosts.isEmpty() || !context.directTags.isEmpty() || !context.directApps.isEmpty();
    auto route = body.find("route");
    if (anyDirect && route != body.end() && route->is_object() && route->contains("rules") && (*route)["rules"].is_array()) {
        Json &rules = (*route)["rules"];
        const int resolve = firstWithAction(rules, "resolve");
        // Without an existing resolve rule nothing is inserted.
        if (resolve >= 0) {
            const auto resolveRule = [&](const char *key, const QStringList &values) {
                Json rule = Json{{key, toJsonArray(values)}, {"action", "resolve"}};
                if (in.strategy) rule["strategy"] = toUtf8(*in.strategy);
                rule["server"] = toUtf8(context.directResolver);
                return rule;
            };
            Json added = Json::array();
            if (!context.directApps.isEmpty()) added.push_back(resolveRule("process_path", context.directApps));
            if (!context.directHosts.isEmpty()) added.push_back(resolveRule("domain_suffix", context.directHosts));
            if (!context.directTags.isEmpty()) added.push_back(resolveRule("rule_set", context.directTags));
            // Inserted before the found rule in the order apps, hosts, tags. With the resolve rule
            // at index 2 and all three lists set, the new rules take indices 2 to 4 and the old
            // one moves to 5.
            rules.insert(rules.begin() + resolve, added.begin(), added.end());
            log.info(QStringLiteral("Route patched: direct-bound resolve → ") + context.directResolver);
        }
    }
    if (body.contains("outbounds") && body["outbounds"].is_array()) {
        for (auto &outbound : body["outbounds"]) {
            if (jsonString(outbound, "type") == QStringLiteral("direct")) outbound["domain_resolver"] = toUtf8(context.directResolver);
        }
    }
}

}  // namespace nimbra::full_config
