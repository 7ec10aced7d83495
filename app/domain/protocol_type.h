#pragma once

#include "domain/enum_keys.h"

#include <QString>

#include <array>

namespace nimbra {

// The link protocols a server can speak. Each value's persisted text is also the link
// scheme it matches ("ss", not "shadowsocks").
enum class ProtocolType { vless, vmess, trojan, ss, wireguard };
template <>
struct EnumValues<ProtocolType> {
    static constexpr std::array values{ProtocolType::vless, ProtocolType::vmess, ProtocolType::trojan,
                                       ProtocolType::ss, ProtocolType::wireguard};
};
QString key(ProtocolType protocol);

}  // namespace nimbra
