#pragma once

#include "domain/enum_keys.h"

#include <QString>

#include <array>
#include <optional>

namespace nimbra {

// How traffic is captured: the TUN interface, the system proxy, or both.
enum class TunnelMode { tun, systemProxy, both };
template <>
struct EnumValues<TunnelMode> {
    static constexpr std::array values{TunnelMode::tun, TunnelMode::systemProxy, TunnelMode::both};
};
QString key(TunnelMode mode);
inline bool usesTun(TunnelMode mode) { return mode != TunnelMode::systemProxy; }
inline bool usesSystemProxy(TunnelMode mode) { return mode != TunnelMode::tun; }

// Mode of a split-tunnelling list.
enum class PerAppProxyMode { off, exclude, include };
template <>
struct EnumValues<PerAppProxyMode> {
    static constexpr std::array values{PerAppProxyMode::off, PerAppProxyMode::exclude, PerAppProxyMode::include};
};
QString key(PerAppProxyMode mode);
inline bool enabled(PerAppProxyMode mode) { return mode != PerAppProxyMode::off; }

enum class RoutingDefaultMode { throughVpn, bypassVpn };
template <>
struct EnumValues<RoutingDefaultMode> {
    static constexpr std::array values{RoutingDefaultMode::throughVpn, RoutingDefaultMode::bypassVpn};
};
QString key(RoutingDefaultMode mode);

enum class ServerPreset { standard, whitelist, ruDirect, allVpn };
template <>
struct EnumValues<ServerPreset> {
    static constexpr std::array values{ServerPreset::standard, ServerPreset::whitelist, ServerPreset::ruDirect,
                                       ServerPreset::allVpn};
};
QString key(ServerPreset preset);
// The rule-set tag a preset adds ("preset-whitelist", "preset-ru"), if any.
std::optional<QString> presetRuleSetTag(ServerPreset preset);
// Its file, relative to the rule-set directory, if any.
std::optional<QString> presetRuleSetLocalPath(ServerPreset preset);

}  // namespace nimbra
