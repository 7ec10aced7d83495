/*
 * Converts security log records to and from JSON objects holding a "type" text and an integer
 * "timestamp". Records whose type or timestamp cannot be read back are rejected.
 */
#include "core/preferences/security_event_record.h"

#include <limits>

namespace nimbra {

// This text is what toJson writes under "type" and what fromJson matches when reading it back.
QString key(SecurityEventType type) {
    switch (type) {
    case SecurityEventType::threatBlocked: return QStringLiteral("threatBlocked");
    case SecurityEventType::urlCheck: return QStringLiteral("urlCheck");
    case SecurityEventType::breachCheck: return QStringLiteral("breachCheck");
    case SecurityEventType::passgen: return QStringLiteral("passgen");
    case SecurityEventType::vaultAdded: return QStringLiteral("vaultAdded");
    case SecurityEventType::vaultCopied: return QStringLiteral("vaultCopied");
    case SecurityEventType::vaultDeleted: return QStringLiteral("vaultDeleted");
    }
    return {};
}

Json SecurityEventRecord::toJson() const {
    return Json{{"type", toUtf8(key(type))}, {"timestamp", static_cast<std::int64_t>(timestamp)}};
}

std::optional<SecurityEventRecord> SecurityEventRecord::fromJson(const Json &json) {
    const auto typeText = jsonString(json, "type");
    // An absent or non-text "type" and an unrecognised name both end here as std::nullopt.
    const auto type = typeText ? fromKey<SecurityEventType>(*typeText) : std::nullopt;
    if (!type) return std::nullopt;
    auto it = json.find("timestamp");
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned integers above the qint64 maximum are rejected instead of being read into a qint64;
    // 9223372036854775808 gives std::nullopt.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())) {
        return std::nullopt;
    }
    return SecurityEventRecord{*type, it->get<qint64>()};
}

}  // namespace nimbra
