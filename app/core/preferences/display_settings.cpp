/*
 * Gives each display-preference value its stored text.
 */
#include "core/preferences/display_settings.h"

namespace nimbra {

// The return after each switch is reached only by a value outside the enumerators, for example one
// cast from an int, and then gives an empty text.
QString key(ThemeType theme) {
    switch (theme) {
    case ThemeType::light: return QStringLiteral("light");
    case ThemeType::dark: return QStringLiteral("dark");
    case ThemeType::auto_: return QStringLiteral("auto");
    }
    return {};
}

// Each enumerator has its own text; auto_ is written "auto".
QString key(Languages language) {
    switch (language) {
    case Languages::english: return QStringLiteral("english");
    case Languages::russian: return QStringLiteral("russian");
    case Languages::auto_: return QStringLiteral("auto");
    }
    return {};
}

QString key(Protocols protocol) {
    switch (protocol) {
    case Protocols::auto_: return QStringLiteral("auto");
    case Protocols::vless: return QStringLiteral("vless");
    case Protocols::vmess: return QStringLiteral("vmess");
    case Protocols::trojan: return QStringLiteral("trojan");
    case Protocols::shadowsocks: return QStringLiteral("shadowsocks");
    case Protocols::wireguard: return QStringLiteral("wireguard");
    }
    return {};
}

// Enumerators are written in snake case here, unlike the other keys.
QString key(ServerSortOption option) {
    switch (option) {
    case ServerSortOption::byDefault: return QStringLiteral("by_default");
    case ServerSortOption::byPing: return QStringLiteral("by_ping");
    case ServerSortOption::byName: return QStringLiteral("by_name");
    }
    return {};
}

}  // namespace nimbra
