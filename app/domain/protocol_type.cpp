/*
 * Maps each ProtocolType to its persisted text, which is also the link scheme it matches.
 */
#include "domain/protocol_type.h"

namespace nimbra {

QString key(ProtocolType protocol) {
    switch (protocol) {
    case ProtocolType::vless: return QStringLiteral("vless");
    case ProtocolType::vmess: return QStringLiteral("vmess");
    case ProtocolType::trojan: return QStringLiteral("trojan");
    case ProtocolType::ss: return QStringLiteral("ss");
    case ProtocolType::wireguard: return QStringLiteral("wireguard");
    }
    // Falls back to "vless" for a value outside the enumeration.
    return QStringLiteral("vless");
}

}  // namespace nimbra
