/*
 * Maps each routing enumeration value to the text it is persisted under. Also gives the rule-set
 * tag and file that the whitelist and ruDirect presets add; standard and allVpn add neither.
 */
#include "core/preferences/routing_settings.h"

namespace nimbra {

// Settings store enumeration values as this text, so changing a case's text leaves values stored
// under the old text unmatched.
QString key(TunnelMode mode) {
    switch (mode) {
    case TunnelMode::tun: return QStringLiteral("tun");
    case TunnelMode::systemProxy: return QStringLiteral("systemProxy");
    case TunnelMode::both: return QStringLiteral("both");
    }
    // Reached only for a value outside the enumeration, such as one cast from an integer; every
    // listed case returns inside the switch.
    return {};
}

QString key(PerAppProxyMode mode) {
    switch (mode) {
    case PerAppProxyMode::off: return QStringLiteral("off");
    case PerAppProxyMode::exclude: return QStringLiteral("exclude");
    case PerAppProxyMode::include: return QStringLiteral("include");
    }
    return {};
}

QString key(RoutingDefaultMode mode) {
    switch (mode) {
    case RoutingDefaultMode::throughVpn: return QStringLiteral("throughVpn");
    case RoutingDefaultMode::bypassVpn: return QStringLiteral("bypassVpn");
    }
    return {};
}

QString key(ServerPreset preset) {
    switch (preset) {
    case ServerPreset::standard: return QStringLiteral("standard");
    case ServerPreset::whitelist: return QStringLiteral("whitelist");
    case ServerPreset::ruDirect: return QStringLiteral("ruDirect");
    case ServerPreset::allVpn: return QStringLiteral("allVpn");
    }
    return {};
}

// Tag and path come in pairs: whitelist gives "preset-whitelist" with
// rulessite/preset-whitelist.srs, and ruDirect gives "preset-ru" with
// rulessite/geosite-category-ru.srs.
std::optional<QString> presetRuleSetTag(ServerPreset preset) {
    switch (preset) {
    case ServerPreset::whitelist: return QStringLiteral("preset-whitelist");
    case ServerPreset::ruDirect: return QStringLiteral("preset-ru");
    case ServerPreset::standard:
    case ServerPreset::allVpn: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<QString> presetRuleSetLocalPath(ServerPreset preset) {
    switch (preset) {
    case ServerPreset::whitelist: return QStringLiteral("rulessite/preset-whitelist.srs");
    case ServerPreset::ruDirect: return QStringLiteral("rulessite/geosite-category-ru.srs");
    case ServerPreset::standard:
    case ServerPreset::allVpn: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace nimbra
