/*
 * Completes the route's rule sets and their rules. addRuleSetsToRoute works on a copy of the
 * route: it strips the geoip and geosite download settings and adds local entries for the preset
 * sets found on disk. It then awaits the remote-set resolver and collects the available tags from
 * the entries it returns. After that, rules of missing sets are dropped and the IP-check and
 * preset rules go after the sniff and reject rules. Final, the default domain resolver, the
 * strategy's resolve rule and the local-network block follow, in that order, before the copy
 * replaces the route. Preset tags routed direct are recorded in the context's direct tags.
 */
#include "features/vpn_config/full_config/full_config_sections.h"

#include "core/constants/ip_check_domains.h"
#include "core/logger/logger.h"

#include <QFile>

#include <algorithm>

namespace nimbra::full_config {

namespace {

// A preset rule set: its tag and its file under the rule-set directory.
using PresetRuleSet = QPair<QString, QString>;

// The preset rule sets the settings and the server's category ask for, once each, in the
// order they are named.
QList<PresetRuleSet> wantedPresetRuleSets(const FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    QList<PresetRuleSet> pairs;
    // A preset without a tag or a local file adds nothing, and a tag already listed is not added
    // again. For example, an LTE server with the whitelist included yields the whitelist once.
    const auto addPair = [&](ServerPreset preset) {
        const auto tag = presetRuleSetTag(preset);
        const auto file = presetRuleSetLocalPath(preset);
        if (!tag || !file) return;
        if (std::none_of(pairs.begin(), pairs.end(), [&](const auto &p) { return p.first == *tag; })) pairs.append({*tag, *file});
    };
    addPair(in.preset);
    // Included profile sets only apply without auto routing; with auto routing, the server's
    // category decides.
    if (in.includesWhitelist && !context.autoRouting) addPair(ServerPreset::whitelist);
    if (in.includesRuDirect && !context.autoRouting) addPair(ServerPreset::ruDirect);
    if (context.category == ServerRoutingCategory::lte) addPair(ServerPreset::whitelist);
    if (context.category == ServerRoutingCategory::ruDirect) addPair(ServerPreset::ruDirect);
    return pairs;
}

// The preset tags whose traffic goes direct rather than where the user's hosts go.
QStringList directPresetTags(const FullConfigContext &context) {
    QStringList directTags;
    // The preset's own tag, when it has one, goes direct; the category sets go direct only for
    // their category.
    if (const auto own = presetRuleSetTag(context.in.preset)) directTags.append(*own);
    if (context.category == ServerRoutingCategory::lte) directTags.append(QStringLiteral("preset-whitelist"));
    if (context.category == ServerRoutingCategory::ruDirect) directTags.append(QStringLiteral("preset-ru"));
    return directTags;
}

// The route's "rule_set" list with a local entry for each preset set found on disk.
Json withPresetEntries(FullConfigContext &context, Json entries, const QList<PresetRuleSet> &pairs) {
    QStringList missing;
    for (const auto &[tag, file] : pairs) {
        const QString path = context.in.ruleSetDir + QLatin1Char('/') + file;
        // A missing file is only logged. Its tag gets no entry, so the later steps treat it as
        // unavailable.
        if (!QFile::exists(path)) {
            missing.append(tag);
            continue;
        }
        entries.push_back(Json{{"type", "local"}, {"tag", toUtf8(tag)}, {"format", "binary"},
                               {"path", toUtf8(singboxPath(context.in.base, path))}});
    }
    if (!missing.isEmpty()) {
        context.log.warning(QStringLiteral("Preset rule-set(s) skipped: no longer available on disk — ") +
                            missing.join(QStringLiteral(", ")));
    }
    return entries;
}

// A rule naming only rule sets that are not there goes; one naming some keeps those.
void dropRulesOfMissingRuleSets(Json &route, const QStringList &available) {
    if (!route.contains("rules") || !route["rules"].is_array()) return;
    Json kept = Json::array();
    // Each rule is taken by value so it can be moved into the kept list. For example, rule_set
    // ["a", "b"] with only "a" available keeps the rule as ["a"], while ["b"] alone drops it. A
    // string tag is kept or dropped whole, and rules without rule_set stay.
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

// After the sniff rule and the block rules: the IP-check domains on the VPN (whenever
// something goes direct by country), then one rule per available preset set.
void insertPresetRules(FullConfigContext &context, Json &route, const QList<PresetRuleSet> &pairs,
                       const QStringList &available) {
    const FullConfigInputs &in = context.in;
    Logger &log = context.log;
    const bool ipCheck = context.category == ServerRoutingCategory::ruDirect ||
                         context.category == ServerRoutingCategory::lte || in.preset == ServerPreset::whitelist ||
                         in.preset == ServerPreset::ruDirect;
    // There is nothing to insert when no preset sets are wanted and no IP-check rule is needed.
    if (pairs.isEmpty() && !ipCheck) return;
    const QStringList directTags = directPresetTags(context);
    Json rules = route.value("rules", Json::array());
    const int sniff = firstWithAction(rules, "sniff");
    // The insertion point starts right after the first sniff rule (or at 0 without one) and moves
    // past the reject rules that follow. For example, [sniff, reject, reject, x] gives 3.
    int point = sniff < 0 ? 0 : sniff + 1;
    while (point < static_cast<int>(rules.size()) && hasAction(rules[static_cast<size_t>(point)], "reject")) ++point;
    if (ipCheck) {
        Json domains = Json::array();
        Json suffixes = Json::array();
        QStringList names;
        // Each domain is matched both exactly and, through its dot-prefixed suffix, as the parent
        // of its subdomains.
        for (const char *domain : kIpCheckDomains) {
            domains.push_back(domain);
            suffixes.push_back(std::string(".") + domain);
            names.append(QString::fromLatin1(domain));
        }
        // Inserted ahead of the preset rules, so these domains are matched before any preset set
        // can route them direct.
        insertAt(rules, point++, Json{{"domain", domains}, {"domain_suffix", suffixes}, {"outbound", kMainSelector}});
        const QString ahead = context.category ? categoryName(*context.category) : key(in.preset);
        log.info(QStringLiteral("Route patched: ") + names.join(QStringLiteral(", ")) +
                 QStringLiteral(" kept on VPN ahead of ") + ahead);
    }
    for (const auto &pair : pairs) {
        const QString &tag = pair.first;
        if (!available.contains(tag)) {
            log.warning(QStringLiteral("Rule-set %1 unavailable — skipped").arg(quoted(tag)));
            continue;
        }
        // Direct preset tags go direct; any other wanted set follows the split-tunnelling
        // outbound.
        const QString outbound = directTags.contains(tag) ? QStringLiteral("direct") : context.urlOutbound;
        insertAt(rules, point++, Json{{"rule_set", toUtf8(tag)}, {"outbound", toUtf8(outbound)}});
        if (outbound == QLatin1String("direct")) context.addDirectTag(tag);
        log.info(QStringLiteral("Route patched: rule-set %1 → %2").arg(quoted(tag), outbound));
    }
    route["rules"] = std::move(rules);
}

// With a strategy, names are resolved by it (through the tunnel) right after sniffing.
void insertStrategyResolve(FullConfigContext &context, Json &route) {
    if (!route.contains("rules") || !route["rules"].is_array()) return;
    Json &rules = route["rules"];
    const int sniff = firstWithAction(rules, "sniff");
    // The rule is inserted only with a strategy and a sniff rule; otherwise nothing is added.
    if (context.in.strategy && sniff >= 0) {
        // Inserting at sniff + 1 pushes the rules insertPresetRules placed there one step later.
        insertAt(rules, sniff + 1,
                 Json{{"action", "resolve"}, {"strategy", toUtf8(*context.in.strategy)}, {"server", "dns_proxy"}});
        context.log.info(QStringLiteral("Route patched: inserted resolve(strategy=%1, server=dns_proxy) after sniff")
                             .arg(*context.in.strategy));
    }
}

// Without access to the local network, private addresses are rejected after DNS hijacking.
void blockLocalNetwork(FullConfigContext &context, Json &route) {
    if (context.in.allowLocal) return;
    Json rules = route.value("rules", Json::array());
    const int hijack = firstWithAction(rules, "hijack-dns");
    const int sniff = firstWithAction(rules, "sniff");
    // The reject goes after hijack-dns when there is one, else after sniff, else first, so it
    // never precedes DNS hijacking.
    const int point = hijack >= 0 ? hijack + 1 : (sniff >= 0 ? sniff + 1 : 0);
    insertAt(rules, point, Json{{"ip_is_private", true}, {"action", "reject"}});
    route["rules"] = std::move(rules);
    context.log.info(QStringLiteral("Route patched: local network blocked (reject)"));
}

}  // namespace

QCoro::Task<> addRuleSetsToRoute(FullConfigContext &context, const RemoteRuleSetResolver &remoteRuleSets) {
    if (!context.body.contains("route") || !context.body["route"].is_object()) co_return;
    Json route = context.body["route"];
    for (const char *section : {"geoip", "geosite"}) {
        if (route.contains(section) && route[section].is_object()) {
            route[section].erase("download_url");
            route[section].erase("download_detour");
        }
    }

    const QList<PresetRuleSet> pairs = wantedPresetRuleSets(context);
    Json entries = withPresetEntries(context, route.value("rule_set", Json::array()), pairs);
    // The resolver takes the entries and the base directory and returns a task yielding the
    // rewritten list.
    auto localising = remoteRuleSets(std::move(entries), context.in.base);
    entries = co_await std::move(localising);
    // Only the tags of the resolver's returned entries count as available below.
    route["rule_set"] = entries;
    QStringList available;
    for (const auto &entry : entries) {
        if (const auto tag = jsonString(entry, "tag")) available.append(*tag);
    }

    dropRulesOfMissingRuleSets(route, available);
    route.erase("override_android_vpn");
    insertPresetRules(context, route, pairs, available);
    // A final set by the user's rules is kept; otherwise unmatched traffic falls to the selector.
    if (!context.finalSet) route["final"] = kMainSelector;
    // With encryption, the user's DoH server resolves outbound domains by default; otherwise the
    // direct bootstrap server does.
    route["default_domain_resolver"] = context.in.encrypt ? "user_doh" : "dns_direct_bootstrap";
    insertStrategyResolve(context, route);
    // Runs last and looks up its insertion point afresh, so earlier inserts cannot misplace it.
    // Without hijack-dns, it lands right after sniff, ahead of the resolve rule.
    blockLocalNetwork(context, route);
    context.body["route"] = std::move(route);
}

}  // namespace nimbra::full_config
