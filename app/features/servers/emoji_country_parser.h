#pragma once

#include <QString>

#include <utility>

namespace nimbra {

// Splits a server name such as "🇩🇪 Frankfurt" into its country code and the name
// without the flag.
class EmojiCountryParser {
public:
    EmojiCountryParser() = delete;

    // (country code, name). The first pair of adjacent regional-indicator symbols gives
    // the code ("DE") and is cut out of the name; later flags stay in the name. Without
    // such a pair: ("unknown", the trimmed text).
    static std::pair<QString, QString> parse(const QString &text);
};

}  // namespace nimbra
