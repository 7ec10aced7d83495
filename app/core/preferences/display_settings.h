/*
 * Declares the display preferences. For each enum, EnumValues lists its values in declaration
 * order, and key gives the text under which a value is stored.
 */
#pragma once

#include "domain/enum_keys.h"

#include <QString>

#include <array>

namespace nimbra {

// "auto" is a C++ keyword: the value is spelt auto_ in code and "auto" when stored.
enum class ThemeType { light, dark, auto_ };
// Each EnumValues specialisation must list every enumerator of its enum; code walking the list
// misses any value left out.
template <>
struct EnumValues<ThemeType> {
    static constexpr std::array values{ThemeType::light, ThemeType::dark, ThemeType::auto_};
};
QString key(ThemeType theme);

enum class Languages { english, russian, auto_ };
template <>
struct EnumValues<Languages> {
    static constexpr std::array values{Languages::english, Languages::russian, Languages::auto_};
};
QString key(Languages language);

// Here auto_ comes first, unlike in ThemeType and Languages, and it is stored as "auto" too.
enum class Protocols { auto_, vless, vmess, trojan, shadowsocks, wireguard };
template <>
struct EnumValues<Protocols> {
    static constexpr std::array values{Protocols::auto_, Protocols::vless, Protocols::vmess,
                                       Protocols::trojan, Protocols::shadowsocks, Protocols::wireguard};
};
QString key(Protocols protocol);

// The stored texts come from key in the matching source, not from these names.
enum class ServerSortOption { byDefault, byPing, byName };
template <>
struct EnumValues<ServerSortOption> {
    static constexpr std::array values{ServerSortOption::byDefault, ServerSortOption::byPing, ServerSortOption::byName};
};
QString key(ServerSortOption option);  // the persisted text: "by_default", "by_ping", "by_name"
// The translation key of a sort option's title: byPing gives "sorting_by_ping".
inline QString titleKey(ServerSortOption option) { return QStringLiteral("sorting_") + key(option); }

}  // namespace nimbra
