/*
 * Finds the first flag in a server name by walking the text one code point at a time, pairing
 * surrogates as it goes. Two adjacent regional-indicator symbols become their two ASCII letters.
 * The flag is cut out of the text, and the rest is joined and trimmed.
 */
#include "features/servers/emoji_country_parser.h"

namespace nimbra {

namespace {

constexpr char32_t kFirstIndicator = 0x1F1E6;  // REGIONAL INDICATOR SYMBOL LETTER A
constexpr char32_t kLastIndicator = 0x1F1FF;
// Subtracting this from an indicator gives its letter: U+1F1E9 - 0x1F1A5 = 0x44, 'D', and U+1F1FF
// gives 'Z', so the result always fits one UTF-16 unit.
constexpr char32_t kIndicatorToLetter = 0x1F1A5;  // U+1F1E6 - 0x1F1A5 = 'A'

struct CodePoint {
    char32_t value;
    qsizetype length;  // in UTF-16 code units
};

// The code point at `pos`; an unpaired surrogate stands for itself.
CodePoint codePointAt(const QString &text, qsizetype pos) {
    const QChar c = text.at(pos);
    if (c.isHighSurrogate() && pos + 1 < text.size() && text.at(pos + 1).isLowSurrogate()) {
        return {QChar::surrogateToUcs4(c, text.at(pos + 1)), 2};
    }
    return {c.unicode(), 1};
}

bool isIndicator(char32_t value) { return value >= kFirstIndicator && value <= kLastIndicator; }

}  // namespace

std::pair<QString, QString> EmojiCountryParser::parse(const QString &text) {
    for (qsizetype pos = 0; pos < text.size();) {
        const CodePoint first = codePointAt(text, pos);
        const qsizetype next = pos + first.length;
        // An indicator at the very end has no partner, and one followed by a non-indicator is
        // passed over, so the scan looks for a pair further on.
        if (isIndicator(first.value) && next < text.size()) {
            const CodePoint second = codePointAt(text, next);
            if (isIndicator(second.value)) {
                QString code;
                code.append(QChar(static_cast<char16_t>(first.value - kIndicatorToLetter)));
                code.append(QChar(static_cast<char16_t>(second.value - kIndicatorToLetter)));
                // The text before the flag and the text after its second symbol are joined before
                // trimming, so "🇩🇪 Frankfurt" gives ("DE", "Frankfurt").
                const QString name = (text.left(pos) + text.mid(next + second.length)).trimmed();
                return {code, name};
            }
        }
        pos = next;
    }
    return {QStringLiteral("unknown"), text.trimmed()};
}

}  // namespace nimbra
