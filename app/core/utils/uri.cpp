/*
 * Parses URI text into a Uri, giving no value when any part is malformed. Uri::parse cuts the text
 * from the end (fragment, then query), then takes the scheme and the authority, leaving the path;
 * parseHostPort checks host and port, and percentDecode turns escapes in a registered host into
 * UTF-8 text. Only scheme and host are lowered, in ASCII.
 */
#include "core/utils/uri.h"

#include <QHostAddress>
#include <QStringDecoder>

namespace nimbra {

namespace {

// The first character must be a letter; later ones may also be digits, "+", "-" or ".", as in
// "svn+ssh".
bool isSchemeChar(QChar c, bool first) {
    const char16_t u = c.unicode();
    const bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (first) return letter;
    return letter || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

// Characters that never stand in a registered host name, even leniently read.
bool isForbiddenHostChar(QChar c) {
    // Control characters, space and DEL are refused; "%" passes, since escapes are decoded
    // afterwards.
    const char16_t u = c.unicode();
    if (u <= 0x20 || u == 0x7f) return true;
    switch (u) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
    case '[': case ']': case '@': case '/': case '?': case '#':
        return true;
    default:
        return false;
    }
}

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

// Only A-Z change, so non-ASCII letters of a decoded host stay as written.
QString asciiLower(const QString &text) {
    QString result = text;
    for (QChar &c : result) {
        if (c.unicode() >= 'A' && c.unicode() <= 'Z') c = QChar(c.unicode() + ('a' - 'A'));
    }
    return result;
}

// Digits only, no sign; the check after each digit stops once past 65535, so "65536" fails while
// "080" gives 80.
std::optional<int> parsePort(const QString &text) {
    if (text.isEmpty()) return std::nullopt;
    qint64 value = 0;
    for (QChar c : text) {
        if (c.unicode() < '0' || c.unicode() > '9') return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<int>(value);
}

// Host and port of an authority without its user info; false when they are invalid.
bool parseHostPort(const QString &hostPort, Uri &uri) {
    QString portText;
    bool hasPort = false;
    // "[::1]:8080" gives host "::1" and port text "8080"; text after "]" other than ":port" is
    // refused, and a bracketed IPv4 address fails the protocol check.
    if (hostPort.startsWith(QLatin1Char('['))) {
        const qsizetype close = hostPort.indexOf(QLatin1Char(']'));
        if (close < 0) return false;
        const QString literal = hostPort.mid(1, close - 1);
        QHostAddress address;
        if (!address.setAddress(literal) || address.protocol() != QAbstractSocket::IPv6Protocol) return false;
        const QString rest = hostPort.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':'))) return false;
            hasPort = true;
            portText = rest.mid(1);
        }
        uri.host = asciiLower(literal);
    } else {
        // The last ":" splits off the port, so an unbracketed "::1" leaves host ":" and is refused
        // below.
        const qsizetype colon = hostPort.lastIndexOf(QLatin1Char(':'));
        QString rawHost = hostPort;
        if (colon >= 0) {
            rawHost = hostPort.left(colon);
            hasPort = true;
            portText = hostPort.mid(colon + 1);
        }
        for (QChar c : rawHost) {
            if (isForbiddenHostChar(c) || c == QLatin1Char(':')) return false;
        }
        const auto decoded = percentDecode(rawHost);
        if (!decoded) return false;
        uri.host = asciiLower(*decoded);
    }
    // An empty port ("host:") means the scheme's default, as in RFC 3986.
    if (hasPort && !portText.isEmpty()) {
        uri.port = parsePort(portText);
        if (!uri.port) return false;
    }
    return true;
}

}  // namespace

// Consecutive escapes gather in `pending` and are decoded together when a plain character or the
// end arrives, so "%C3%A9" gives "é"; an invalid byte such as "%FF" fails the whole text.
std::optional<QString> percentDecode(const QString &text) {
    if (!text.contains(QLatin1Char('%'))) return text;
    QString result;
    QByteArray pending;
    auto flush = [&]() -> bool {
        if (pending.isEmpty()) return true;
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString decoded = decoder.decode(pending);
        if (decoder.hasError()) return false;
        result += decoded;
        pending.clear();
        return true;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('%')) {
            // A trailing "%" or "%4" is refused; "%2F" gives 2*16+15 = 47, the byte "/".
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            pending.append(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            if (!flush()) return std::nullopt;
            result += text[i];
        }
    }
    if (!flush()) return std::nullopt;
    return result;
}

std::optional<Uri> Uri::parse(const QString &text) {
    Uri uri;
    QString rest = text;

    // Fragment and query first: everything after them is opaque here.
    if (const qsizetype hash = rest.indexOf(QLatin1Char('#')); hash >= 0) {
        uri.fragment = rest.mid(hash + 1);
        rest.truncate(hash);
    }
    if (const qsizetype question = rest.indexOf(QLatin1Char('?')); question >= 0) {
        uri.query = rest.mid(question + 1);
        rest.truncate(question);
    }

    // A scheme is a letter followed by scheme characters up to the first ":", which must
    // come before any "/"; otherwise the text is a relative reference.
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    // "mailto:a@b" takes scheme "mailto"; "a/b:c" has its "/" first and stays a relative
    // reference; ":x" is refused.
    if (colon > 0 && (slash < 0 || colon < slash)) {
        const QString scheme = rest.left(colon);
        bool valid = true;
        // A bad character, as in "1http:", fails the whole text rather than making it relative.
        for (qsizetype i = 0; i < scheme.size(); ++i) valid = valid && isSchemeChar(scheme[i], i == 0);
        if (!valid) return std::nullopt;
        uri.scheme = asciiLower(scheme);
        rest = rest.mid(colon + 1);
    } else if (colon == 0) {
        return std::nullopt;
    }

    if (rest.startsWith(QLatin1String("//"))) {
        uri.hasAuthority = true;
        rest = rest.mid(2);
        const qsizetype end = rest.indexOf(QLatin1Char('/'));
        const QString authority = end < 0 ? rest : rest.left(end);
        rest = end < 0 ? QString() : rest.mid(end);
        QString hostPort = authority;
        // The last "@" splits off user info, so "a@b@host" keeps "a@b" as user info.
        if (const qsizetype at = authority.lastIndexOf(QLatin1Char('@')); at >= 0) {
            uri.userInfo = authority.left(at);
            hostPort = authority.mid(at + 1);
        }
        if (!parseHostPort(hostPort, uri)) return std::nullopt;
    }
    // What remains, possibly empty, is the path, left undecoded.
    uri.path = rest;
    return uri;
}

}  // namespace nimbra
