/*
 * Renames the body's first selector outbound to mainSelector. When the user's selected server is
 * an outbound of this body, it is put first in the selector and made its default. Every outbound
 * detour, group member, DNS server detour, rule-set download detour, route rule and route final
 * that named the old tag is then pointed at the new one. A body without a selector is left as it
 * is, with a warning. The route's final ends as mainSelector when it was unset or named the old
 * tag.
 */
#include "features/vpn_config/full_config/full_config_sections.h"

#include "core/logger/logger.h"

#include <algorithm>

namespace nimbra::full_config {

namespace {

// The renamed selector may also be named as a detour or a group member; left under
// its old tag those references would point at nothing and the core would refuse
// the whole configuration.
void renameSelectorReferences(FullConfigContext &context, const std::string &oldTag) {
    Json &body = context.body;
    const auto rename = [&](Json &object, const char *key) {
        // value() on a missing key returns a null Json, which never equals the tag, so objects
        // without the key stay unchanged.
        if (object.is_object() && object.value(key, Json()) == oldTag) object[key] = kMainSelector;
    };
    for (auto &outbound : body["outbounds"]) {
        rename(outbound, "detour");
        if (outbound.is_object() && outbound.contains("outbounds") && outbound["outbounds"].is_array()) {
            for (auto &member : outbound["outbounds"]) {
                if (member == oldTag) member = kMainSelector;
            }
        }
    }
    if (body.contains("dns") && body["dns"].is_object() && body["dns"].contains("servers") && body["dns"]["servers"].is_array()) {
        for (auto &server : body["dns"]["servers"]) rename(server, "detour");
    }
    if (body.contains("route") && body["route"].is_object() && body["route"].contains("rule_set") &&
        body["route"]["rule_set"].is_array()) {
        for (auto &entry : body["route"]["rule_set"]) rename(entry, "download_detour");
    }
}

}  // namespace

void adoptMainSelector(FullConfigContext &context) {
    const FullConfigInputs &in = context.in;
    Json &body = context.body;
    Logger &log = context.log;
    Json &outbounds = body["outbounds"];
    // Only the first selector is adopted; any later selector keeps its tag.
    auto selector = std::find_if(outbounds.begin(), outbounds.end(), [](const Json &outbound) {
        const auto type = jsonString(outbound, "type");
        return type && *type == QLatin1String("selector");
    });
    if (selector == outbounds.end()) {
        log.warning(QStringLiteral("loadFullJsonConfig: no selector outbound found"));
        return;
    }
    Json copy = *selector;
    const std::optional<QString> oldTag = jsonString(copy, "tag");
    // A missing tag also compares unequal, so a selector without a tag is named mainSelector too.
    // In that case no references are renamed, since there is no old tag.
    if (oldTag != QStringLiteral("mainSelector")) {
        copy["tag"] = kMainSelector;
        log.info(QStringLiteral("loadFullJsonConfig: renamed selector %1 → mainSelector").arg(quoted(oldTag.value_or(QString()))));
    }
    if (in.selectedServer) {
        const auto &configurations = in.selectedServer->user.configurations;
        // The selected server's tag comes from the URL of its first configuration. Without
        // configurations there is no tag, and the selector's members stay as they are.
        const auto tag = configurations.isEmpty() ? std::nullopt : tagFromUrl(configurations.first().url);
        log.info(QStringLiteral("loadFullJsonConfig: selectedTag=") + tag.value_or(QStringLiteral("null")));
        // A tag that names no outbound of this body (a server of an older subscription)
        // would make the selector point at nothing, and the core refuse to start.
        const bool known = tag && std::any_of(outbounds.begin(), outbounds.end(), [&](const Json &outbound) {
                               return jsonString(outbound, "tag") == tag;
                           });
        if (tag && !known) log.warning(QStringLiteral("loadFullJsonConfig: selected server is not in this configuration"));
        if (tag && known) {
            const Json old = copy.value("outbounds", Json::array());
            const std::string wanted = toUtf8(*tag);
            const bool inList = std::any_of(old.begin(), old.end(), [&](const Json &m) { return m == wanted; });
            log.info(QStringLiteral("loadFullJsonConfig: tagInList=%1, outbounds_count=%2")
                         .arg(inList ? QStringLiteral("true") : QStringLiteral("false"))
                         .arg(old.size()));
            // For example, members ["a", "b", "c"] with "b" selected become ["b", "a", "c"]. A
            // known tag that is not yet among the members is still put first; inList is only
            // logged.
            Json members = Json::array({wanted});
            for (const auto &member : old) {
                if (member != wanted) members.push_back(member);
            }
            copy["default"] = wanted;
            copy["outbounds"] = std::move(members);
        }
    }
    *selector = std::move(copy);
    // References are renamed only when the selector had a tag and it differed from mainSelector.
    if (oldTag && *oldTag != QLatin1String(kMainSelector)) renameSelectorReferences(context, toUtf8(*oldTag));

    auto route = body.find("route");
    if (route == body.end() || !route->is_object()) return;
    // The route is edited in a copy and written back once at the end.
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
    // A route without a final, or whose final still names the old tag, ends on the selector; any
    // other final is kept.
    if (final.is_null() || (oldTag && final == toUtf8(*oldTag))) patched["final"] = kMainSelector;
    *route = std::move(patched);
}

}  // namespace nimbra::full_config
