/*
 * Turns the user's split-tunnelling choices into route rules. stripSubscriptionDomainRules removes
 * every subscription rule keyed on a rule set or a domain matcher. addUserRouteRules then adds
 * local entries for the site categories found on disk, along with block rules, an application
 * rule, and host and category rules. It also records in the context what went direct and whether
 * it set the route's final. The new rules keep the subscription's order, with block and
 * application rules right after its first sniff rule and host and category rules at the end.
 */
#include "features/vpn_config/full_config/full_config_sections.h"

#include "core/logger/logger.h"

#include <QFile>

#include <algorithm>

namespace nimbra::full_config {

namespace {

// The chosen site categories whose rule set is on disk: their local entries and tags.
struct SiteCategoryRuleSets {
    Json entries = Json::array();
    QStringList tags;
};

SiteCategoryRuleSets siteCategoryRuleSets(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    SiteCategoryRuleSets found;
    QStringList missing;
    for (const QString &id : in.siteCategories) {
        // Each id maps to a fixed file: for example, id "x" gives
        // ruleSetDir/rulessite/geosite-x.srs with tag geosite-x. A missing file is logged and
        // skipped.
        const QString file = in.ruleSetDir + QStringLiteral("/rulessite/geosite-") + id + QStringLiteral(".srs");
        if (!QFile::exists(file)) {
            missing.append(id);
            continue;
        }
        const QString tag = QStringLiteral("geosite-") + id;
        found.entries.push_back(Json{{"type", "local"}, {"tag", toUtf8(tag)}, {"format", "binary"},
                                     {"path", toUtf8(singboxPath(in.base, file))}});
        found.tags.append(tag);
    }
    if (!missing.isEmpty()) {
        context.log.warning(QStringLiteral("GeoSite rule-set(s) skipped: no longer available on disk — ") +
                            missing.join(QStringLiteral(", ")));
    }
    return found;
}

// The per-application rule, when applications are chosen.
std::optional<Json> applicationRule(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    if (in.applications.isEmpty()) return std::nullopt;
    // Include mode sends the listed processes through the selector. Any other mode sends them
    // direct, and exclude mode records them as direct applications.
    const QString outbound = in.appMode == PerAppProxyMode::include ? QStringLiteral("mainSelector") : QStringLiteral("direct");
    context.log.info(QStringLiteral("Route patched: %1 app(s) by process_path → %2").arg(in.applications.size()).arg(outbound));
    if (in.appMode == PerAppProxyMode::exclude) context.directApps = in.applications;
    return Json{{"process_path", toJsonArray(in.applications)}, {"outbound", toUtf8(outbound)}};
}

}  // namespace

void stripSubscriptionDomainRules(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    Json &body = context.body;
    Logger &log = context.log;
    auto route = body.find("route");
    if (route == body.end() || !route->is_object()) return;
    auto rules = route->find("rules");
    if (rules == route->end() || !rules->is_array()) return;
    // A rule with any of these keys is removed, whatever its outbound or action.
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
        log.info(QStringLiteral("Route patched: preset %1 stripped %2 subscription domain-direct rule(s)")
                     .arg(quoted(key(in.preset)))
                     .arg(removed));
    }
}

void addUserRouteRules(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    // With no hosts, blocks, categories, applications or profile sets, the route is left
    // untouched, including its final.
    if (in.hosts.isEmpty() && in.blockedHosts.isEmpty() && in.siteCategories.isEmpty() &&
        in.applications.isEmpty() && !context.profileRuleSets) {
        return;
    }
    // A body without a route starts from an empty object here and is given the route at the end.
    Json route = context.body.value("route", Json::object());
    Json oldRules = route.value("rules", Json::array());

    const SiteCategoryRuleSets categories = siteCategoryRuleSets(context);
    if (!categories.entries.empty()) {
        Json sets = route.value("rule_set", Json::array());
        for (const auto &entry : categories.entries) sets.push_back(entry);
        route["rule_set"] = std::move(sets);
    }

    Json blockRules = Json::array();
    for (const QString &host : in.blockedHosts) {
        // Each blocked host becomes its own reject rule, matching it and its subdomains by suffix.
        blockRules.push_back(Json{{"domain_suffix", Json::array({toUtf8(host)})}, {"action", "reject"}});
    }
    Json urlRules = Json::array();
    for (const QString &host : in.hosts) {
        urlRules.push_back(Json{{"domain_suffix", Json::array({toUtf8(host)})}, {"outbound", toUtf8(context.urlOutbound)}});
    }
    if (!categories.tags.isEmpty()) {
        urlRules.push_back(Json{{"rule_set", toJsonArray(categories.tags)}, {"outbound", toUtf8(context.urlOutbound)}});
    }
    // Hosts and category tags are recorded for direct resolution only when they go direct.
    if (context.urlOutbound == QLatin1String("direct")) {
        context.directHosts = in.hosts;
        for (const QString &tag : categories.tags) context.addDirectTag(tag);
    }
    const std::optional<Json> appRule = applicationRule(context);

    // Blocking and the applications come right after the subscription's sniff rule, the
    // hosts and categories after all of its rules.
    Json rules = Json::array();
    const auto appendAll = [&](const Json &list) {
        for (const auto &rule : list) rules.push_back(rule);
    };
    const int sniff = firstWithAction(oldRules, "sniff");
    // For example, old rules [a, sniff, b] give split 2, and the result is [a, sniff, blocks...,
    // app, b, hosts..., categories].
    const int split = sniff < 0 ? 0 : sniff + 1;
    for (int i = 0; i < split; ++i) rules.push_back(oldRules[static_cast<size_t>(i)]);
    appendAll(blockRules);
    if (appRule) rules.push_back(*appRule);
    for (size_t i = static_cast<size_t>(split); i < oldRules.size(); ++i) rules.push_back(oldRules[i]);
    appendAll(urlRules);
    route["rules"] = std::move(rules);

    // In include mode, the listed hosts, categories or profile sets go through the selector and
    // everything else goes direct, so final becomes direct. finalSet keeps addRuleSetsToRoute from
    // resetting it.
    if (in.urlMode == PerAppProxyMode::include &&
        (!in.hosts.isEmpty() || !in.siteCategories.isEmpty() || context.profileRuleSets)) {
        route["final"] = "direct";
        context.finalSet = true;
    }
    // The same applies to applications in include mode: only they use the selector, so unmatched
    // traffic goes direct.
    if (in.appMode == PerAppProxyMode::include && !in.applications.isEmpty()) {
        route["final"] = "direct";
        context.finalSet = true;
    }
    context.body["route"] = std::move(route);
}

}  // namespace nimbra::full_config
