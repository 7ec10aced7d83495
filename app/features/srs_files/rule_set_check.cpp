/*
 * Checks that rule-set bytes can be read, as a JSON object for source or through the .srs decoder
 * for binary, and turns any failure into a nimbra::Error naming the file.
 */
#include "features/srs_files/rule_set_check.h"

#include "domain/error.h"

#include <nlohmann/json.hpp>
#include <srs/codec.h>

#include <string_view>

namespace nimbra {

void checkRuleSetFile(const QString &name, const QByteArray &bytes, RuleSetFormat format) {
    const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (format == RuleSetFormat::source) {
        // Parsing with exceptions off gives a discarded value for bad JSON, so malformed text and
        // valid JSON that is not an object both fail here.
        if (!nlohmann::json::parse(view, nullptr, false).is_object()) {
            throw Error(QStringLiteral("%1 is not a usable rule set: not a JSON object").arg(name), ErrorCode::jsonDecode);
        }
        return;
    }
    try {
        srs::decode(view);
    } catch (const srs::FormatError &e) {
        throw Error(QStringLiteral("%1 is not a usable rule set: %2").arg(name, QString::fromUtf8(e.what())));
    }
}

}  // namespace nimbra
