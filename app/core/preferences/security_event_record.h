#pragma once

#include "domain/enum_keys.h"
#include "domain/json.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <optional>

namespace nimbra {

enum class SecurityEventType { threatBlocked, urlCheck, breachCheck, passgen, vaultAdded, vaultCopied, vaultDeleted };
template <>
struct EnumValues<SecurityEventType> {
    static constexpr std::array values{SecurityEventType::threatBlocked, SecurityEventType::urlCheck,
                                       SecurityEventType::breachCheck,   SecurityEventType::passgen,
                                       SecurityEventType::vaultAdded,    SecurityEventType::vaultCopied,
                                       SecurityEventType::vaultDeleted};
};
QString key(SecurityEventType type);

// One line of the security event log.
struct SecurityEventRecord {
    SecurityEventType type = SecurityEventType::threatBlocked;
    qint64 timestamp = 0;  // milliseconds since the Unix epoch, local clock at recording

    bool operator==(const SecurityEventRecord &) const = default;

    Json toJson() const;  // {"type", "timestamp"}
    // std::nullopt for a non-object, an unknown type name or a non-integer timestamp.
    static std::optional<SecurityEventRecord> fromJson(const Json &json);
};

}  // namespace nimbra
