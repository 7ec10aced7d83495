/*
 * Converts RoutingProfile to and from JSON, builds preset and user profiles, and lists the rows
 * the split-tunnelling screens show for a preset. fromJson reads through the helpers text, flag,
 * texts and enumValue, which share one rule. An absent member and a null one are treated alike. A
 * member of the wrong type raises Error with code jsonDecode through invalid, with the whole
 * object dumped into the message.
 */
#include "features/routing_profiles/routing_profile.h"

#include "core/constants/ip_check_domains.h"
#include "domain/error.h"

#include <QUuid>

namespace nimbra {

namespace {

// Being noreturn lets enumValue dereference fallback and parsed right after the checks that call
// it.
[[noreturn]] void invalid(const Json &json, const QString &why) {
    throw Error(QStringLiteral("Invalid routing profile (%1): %2").arg(why, dumpJson(json)), ErrorCode::jsonDecode);
}

// Returns nullptr for both a missing key and an explicit null, so {"name": null} reads like no
// name.
const Json *member(const Json &json, const char *key) {
    const auto it = json.find(key);
    return it == json.end() || it->is_null() ? nullptr : &*it;
}

// With required false, an absent member gives an empty string, but a present non-string still
// throws.
QString text(const Json &json, const char *key, bool required) {
    const Json *value = member(json, key);
    if (!value) {
        if (required) invalid(json, QStringLiteral("missing \"%1\"").arg(QLatin1String(key)));
        return {};
    }
    if (!value->is_string()) invalid(json, QStringLiteral("\"%1\" is not a text").arg(QLatin1String(key)));
    return fromUtf8(value->get<std::string>());
}

bool flag(const Json &json, const char *key, bool required) {
    const Json *value = member(json, key);
    if (!value) {
        if (required) invalid(json, QStringLiteral("missing \"%1\"").arg(QLatin1String(key)));
        return false;
    }
    if (!value->is_boolean()) invalid(json, QStringLiteral("\"%1\" is not a boolean").arg(QLatin1String(key)));
    return value->get<bool>();
}

// Always optional: absent gives an empty list, and one non-string item rejects the whole object.
QStringList texts(const Json &json, const char *key) {
    const Json *value = member(json, key);
    if (!value) return {};
    if (!value->is_array()) invalid(json, QStringLiteral("\"%1\" is not a list").arg(QLatin1String(key)));
    QStringList list;
    for (const auto &item : *value) {
        if (!item.is_string()) invalid(json, QStringLiteral("\"%1\" holds a value that is not a text").arg(QLatin1String(key)));
        list.append(fromUtf8(item.get<std::string>()));
    }
    return list;
}

// An empty fallback makes the member required. A present value must be a string that fromKey
// accepts; a number and an unknown text both end in "unknown".
template <typename E>
E enumValue(const Json &json, const char *key, std::optional<E> fallback) {
    const Json *value = member(json, key);
    if (!value) {
        if (!fallback) invalid(json, QStringLiteral("missing \"%1\"").arg(QLatin1String(key)));
        return *fallback;
    }
    const auto parsed = value->is_string() ? fromKey<E>(fromUtf8(value->get<std::string>())) : std::nullopt;
    if (!parsed) invalid(json, QStringLiteral("unknown \"%1\"").arg(QLatin1String(key)));
    return *parsed;
}

}  // namespace

// URL entries are compared pairwise by index with sameFields, so the same URLs in another order
// make two profiles differ.
bool RoutingProfile::operator==(const RoutingProfile &other) const {
    if (urls.size() != other.urls.size()) return false;
    for (qsizetype i = 0; i < urls.size(); ++i) {
        if (!urls[i].sameFields(other.urls[i])) return false;
    }
    return id == other.id && isPreset == other.isPreset && serverPreset == other.serverPreset && name == other.name &&
           description == other.description && geoSiteIds == other.geoSiteIds &&
           includesWhitelistRuleSet == other.includesWhitelistRuleSet &&
           includesRuDirectRuleSet == other.includesRuDirectRuleSet && urlsMode == other.urlsMode &&
           appPackages == other.appPackages && appsMode == other.appsMode && defaultMode == other.defaultMode;
}

// Enums are written as their keys, the form enumValue reads back through fromKey.
Json RoutingProfile::toJson() const {
    Json urlArray = Json::array();
    for (const UrlInfo &info : urls) urlArray.push_back(info.toJson());
    Json json = Json::object();
    json["id"] = toUtf8(id);
    json["isPreset"] = isPreset;
    json["serverPreset"] = toUtf8(key(serverPreset));
    json["name"] = toUtf8(name);
    json["description"] = toUtf8(description);
    json["geoSiteIds"] = toJsonArray(geoSiteIds);
    json["includesWhitelistRuleSet"] = includesWhitelistRuleSet;
    json["includesRuDirectRuleSet"] = includesRuDirectRuleSet;
    json["urls"] = std::move(urlArray);
    json["urlsMode"] = toUtf8(key(urlsMode));
    json["appPackages"] = toJsonArray(appPackages);
    json["appsMode"] = toUtf8(key(appsMode));
    json["defaultMode"] = toUtf8(key(defaultMode));
    return json;
}

// Members are read in field order and the first failure throws, so no partly filled profile is
// returned.
RoutingProfile RoutingProfile::fromJson(const Json &json) {
    if (!json.is_object()) invalid(json, QStringLiteral("not an object"));
    RoutingProfile profile;
    profile.id = text(json, "id", true);
    profile.isPreset = flag(json, "isPreset", true);
    profile.serverPreset = enumValue<ServerPreset>(json, "serverPreset", std::nullopt);
    profile.name = text(json, "name", false);
    profile.description = text(json, "description", false);
    profile.geoSiteIds = texts(json, "geoSiteIds");
    profile.includesWhitelistRuleSet = flag(json, "includesWhitelistRuleSet", false);
    profile.includesRuDirectRuleSet = flag(json, "includesRuDirectRuleSet", false);
    // A null "urls" counts as absent and leaves the list empty. Each item must pass
    // UrlInfo::fromJson.
    if (const Json *urls = member(json, "urls")) {
        if (!urls->is_array()) invalid(json, QStringLiteral("\"urls\" is not a list"));
        for (const auto &item : *urls) profile.urls.append(UrlInfo::fromJson(item));
    }
    profile.urlsMode = enumValue<PerAppProxyMode>(json, "urlsMode", PerAppProxyMode::exclude);
    profile.appPackages = texts(json, "appPackages");
    profile.appsMode = enumValue<PerAppProxyMode>(json, "appsMode", PerAppProxyMode::exclude);
    profile.defaultMode = enumValue<RoutingDefaultMode>(json, "defaultMode", RoutingDefaultMode::throughVpn);
    return profile;
}

// These fixed ids tie a stored preset profile to its preset. The repository matches on them when
// seeding, resetting and picking a fallback after a delete.
QString RoutingProfile::presetId(ServerPreset preset) {
    switch (preset) {
    case ServerPreset::standard: return QStringLiteral("preset_standard");
    case ServerPreset::whitelist: return QStringLiteral("preset_whitelist");
    case ServerPreset::ruDirect: return QStringLiteral("preset_ru_direct");
    case ServerPreset::allVpn: return QStringLiteral("preset_all_vpn");
    }
    // Reached only for a value outside the four enumerators, giving an empty id.
    return {};
}

// Every other field keeps its default, so a preset has no name and hasCustomName is false.
RoutingProfile RoutingProfile::preset(ServerPreset preset) {
    RoutingProfile profile;
    profile.id = presetId(preset);
    profile.isPreset = true;
    profile.serverPreset = preset;
    return profile;
}

RoutingProfile RoutingProfile::user(const QString &name, const QString &description, const QString &defaultName) {
    RoutingProfile profile;
    profile.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    profile.isPreset = false;
    profile.serverPreset = ServerPreset::standard;
    // Example: "  Work " becomes "Work", while "   " gives defaultName exactly as passed,
    // untrimmed.
    profile.name = name.trimmed().isEmpty() ? defaultName : name.trimmed();
    profile.description = description.trimmed();
    return profile;
}

// Without translate, each title equals its key.
QList<PresetRuleInfo> presetRuleRows(ServerPreset preset, const Translate &translate) {
    const auto row = [&](const char *titleKey, const char *ruleId, std::optional<bool> goesDirect,
                         std::optional<ServerPreset> standsFor, bool isAuto) {
        const QString keyText = QString::fromLatin1(titleKey);
        return PresetRuleInfo{keyText, translate ? translate(keyText) : keyText, QString::fromLatin1(ruleId),
                              goesDirect, standsFor, isAuto};
    };
    switch (preset) {
    // The standard preset lists both rule sets with goesDirect unset and isAuto on. Each row's
    // preset names the preset whose own row sends that set direct.
    case ServerPreset::standard:
        return {row("preset_rule_whitelist_title", "whitelist", std::nullopt, ServerPreset::whitelist, true),
                row("preset_rule_ru_title", "category-ru", std::nullopt, ServerPreset::ruDirect, true)};
    // The whitelist and ruDirect presets each show only their own rule, sent direct and not
    // automatic. allVpn shows none.
    case ServerPreset::whitelist: return {row("preset_rule_whitelist_title", "whitelist", true, std::nullopt, false)};
    case ServerPreset::ruDirect: return {row("preset_rule_ru_title", "category-ru", true, std::nullopt, false)};
    case ServerPreset::allVpn: return {};
    }
    return {};
}

// Traced cases: standard with isCustom false gives every IP-check domain with isAuto on, and
// whitelist or ruDirect gives them with isAuto off. Standard with isCustom true gives none, as
// does allVpn. goesDirect is always false.
QList<PresetDomainInfo> presetDomainRows(bool isCustom, ServerPreset preset) {
    bool isAuto = false;
    if (preset == ServerPreset::standard && !isCustom) {
        isAuto = true;
    } else if (preset != ServerPreset::whitelist && preset != ServerPreset::ruDirect) {
        return {};
    }
    QList<PresetDomainInfo> rows;
    for (const char *domain : kIpCheckDomains) rows.append(PresetDomainInfo{QString::fromLatin1(domain), false, isAuto});
    return rows;
}

}  // namespace nimbra
