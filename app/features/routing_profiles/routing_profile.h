#pragma once

#include "core/preferences/routing_settings.h"
#include "core/preferences/url_info.h"
#include "domain/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace nimbra {

// A named bundle of every routing choice. Profiles are values: a change builds a new
// profile that replaces the old one in the stored list.
struct RoutingProfile {
    QString id;
    bool isPreset = false;
    ServerPreset serverPreset = ServerPreset::standard;
    QString name;
    QString description;
    QStringList geoSiteIds;
    bool includesWhitelistRuleSet = false;
    bool includesRuDirectRuleSet = false;
    QList<UrlInfo> urls;
    PerAppProxyMode urlsMode = PerAppProxyMode::exclude;
    QStringList appPackages;
    PerAppProxyMode appsMode = PerAppProxyMode::exclude;
    RoutingDefaultMode defaultMode = RoutingDefaultMode::throughVpn;

    // Every field, the URL entries with their flags.
    bool operator==(const RoutingProfile &other) const;
    bool hasCustomName() const { return !name.trimmed().isEmpty(); }

    // The members in field order, keys equal to the field names.
    Json toJson() const;
    // "id", "isPreset" and "serverPreset" are required; absent members take the defaults
    // above. Throws nimbra::Error (code jsonDecode) for anything else.
    static RoutingProfile fromJson(const Json &json);

    // The preset profile of `preset`, with its fixed id.
    static RoutingProfile preset(ServerPreset preset);
    static QString presetId(ServerPreset preset);
    // A new profile of the user: a random id, the trimmed name (`defaultName` when it is
    // empty) and description, and the values of a preset profile otherwise.
    static RoutingProfile user(const QString &name, const QString &description, const QString &defaultName);
};

// A row explaining what a preset adds to routing.
struct PresetRuleInfo {
    QString titleKey;  // translation key
    QString title;
    QString ruleId;    // "whitelist" or "category-ru"
    std::optional<bool> goesDirect;
    std::optional<ServerPreset> preset;
    bool isAuto = false;

    bool operator==(const PresetRuleInfo &) const = default;
};

struct PresetDomainInfo {
    QString domain;
    bool goesDirect = false;
    bool isAuto = false;

    bool operator==(const PresetDomainInfo &) const = default;
};

using Translate = std::function<QString(const QString &key)>;

QList<PresetRuleInfo> presetRuleRows(ServerPreset preset, const Translate &translate = {});
// The IP-check domains as the split-tunnelling screens show them.
QList<PresetDomainInfo> presetDomainRows(bool isCustom, ServerPreset preset);

}  // namespace nimbra
