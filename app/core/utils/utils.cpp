#include "core/utils/utils.h"

#include "domain/error.h"
#include "domain/json.h"
#include "core/utils/uri.h"

#include <QRegularExpression>

namespace nimbra {

namespace {

// Without a scheme, "example.com" would parse as a relative reference with an empty host; with the
// prefix it gets an authority. The check is case-sensitive.
QString withHttpScheme(const QString &text) {
    if (text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"))) return text;
    return QStringLiteral("http://") + text;
}

QString withoutWww(const QString &text) {
    return text.startsWith(QLatin1String("www.")) ? text.mid(4) : text;
}

// The JSON object an outbound's url holds, or std::nullopt for a share link or bad JSON.
std::optional<Json> outboundObject(const QString &url) {
    qsizetype first = 0;
    while (first < url.size() && url.at(first).isSpace()) ++first;
    // Leading whitespace is skipped first, so " {...}" still counts as JSON; text not starting
    // with "{" is never handed to the parser.
    if (first == url.size() || url.at(first) != QLatin1Char('{')) return std::nullopt;
    try {
        Json json = parseJson(url);
        if (!json.is_object()) return std::nullopt;
        return json;
    } catch (const Error &) {
        return std::nullopt;
    }
}

// Whole-text match: anchoredPattern ends in \z, so a trailing line feed does not pass.
bool matchesWhole(const QRegularExpression &pattern, const QString &text) {
    return pattern.match(text).hasMatch();
}

}  // namespace

QString Utils::extractHost(const QString &text) {
    if (text.isEmpty()) return {};
    const auto uri = Uri::parse(withHttpScheme(text));
    if (!uri) return {};
    return uri->host.isEmpty() ? text : uri->host;
}

std::optional<int> Utils::parsePort(const QString &text) {
    bool ok = false;
    const int port = text.toInt(&ok);
    if (!ok || port < 1 || port > 65535) return std::nullopt;
    return port;
}

QString Utils::extractDomain(const QString &text) {
    if (const auto uri = Uri::parse(withHttpScheme(text))) return withoutWww(uri->host);
    static const QRegularExpression scheme(QStringLiteral("^https?:\\/\\/"));
    QString rest = text;
    rest.remove(scheme);
    return QStringLiteral("www.") + withoutWww(rest);
}

ProtocolType Utils::extractProtocol(const QString &link) {
    const qsizetype separator = link.indexOf(QLatin1String("://"));
    const QString scheme = separator < 0 ? link : link.left(separator);
    if (const auto protocol = fromKey<ProtocolType>(scheme)) return *protocol;
    throw Error(QStringLiteral("Unsupported protocol: ") + scheme);
}

QString Utils::getProtocolPrefix(std::optional<Protocols> protocol) {
    switch (protocol.value_or(Protocols::auto_)) {
    case Protocols::vmess: return QStringLiteral("vmess://");
    case Protocols::trojan: return QStringLiteral("trojan://");
    case Protocols::shadowsocks: return QStringLiteral("ss://");
    case Protocols::wireguard: return QStringLiteral("wg://");
    case Protocols::auto_:
    case Protocols::vless: break;
    }
    return QStringLiteral("vless://");
}

QString Utils::extractTagFromUrl(const QString &url) {
    qsizetype first = 0;
    while (first < url.size() && url.at(first).isSpace()) ++first;
    if (first < url.size() && url.at(first) == QLatin1Char('{')) {
        const auto json = outboundObject(url);
        const auto tag = json ? jsonString(*json, "tag") : std::nullopt;
        // Unreadable JSON, or a missing or empty tag, gives the whole url back; text starting with
        // "{" never reaches extractTag.
        return tag && !tag->isEmpty() ? *tag : url;
    }
    return extractTag(url);
}

QString Utils::extractTag(const QString &link) {
    // The last "#": a fragment may itself contain "#", and the core's tag is what follows it.
    const qsizetype hash = link.lastIndexOf(QLatin1Char('#'));
    if (hash < 0) return link;
    const QString raw = link.mid(hash + 1);
    // Example: "...#My%20Server" gives "My Server"; a malformed escape such as "%zz" leaves the
    // text after "#" undecoded.
    return percentDecode(raw).value_or(raw);
}

QStringList Utils::extractGroupMembers(const QString &url) {
    const auto json = outboundObject(url);
    if (!json || jsonString(*json, "type") != QStringLiteral("urltest")) return {};
    const auto outbounds = json->find("outbounds");
    if (outbounds == json->end() || !outbounds->is_array()) return {};
    QStringList members;
    for (const auto &member : *outbounds) {
        // String entries are kept as they are, and any other entry as its JSON text, so the list
        // has one item per array element.
        members.append(member.is_string() ? fromUtf8(member.get<std::string>()) : dumpJson(member));
    }
    return members;
}

QString Utils::getHostFirstLetter(const QString &host) {
    if (host.isEmpty()) return QStringLiteral("?");
    const QStringList parts = host.split(QLatin1Char('.'));
    // "mail.google.com" picks "google", "example.com" picks "example", and "localhost" the whole
    // host.
    QString chosen = parts.size() >= 3 ? parts.at(1) : parts.size() == 2 ? parts.at(0) : host;
    // An empty part, as in ".com", falls back to the whole host, which gives ".".
    if (chosen.isEmpty()) chosen = host;
    // A whole code point, so a non-BMP first character is not cut in half.
    const qsizetype length = chosen.at(0).isHighSurrogate() && chosen.size() > 1 ? 2 : 1;
    return chosen.left(length).toUpper();
}

bool Utils::isUrlValid(const QString &text) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral(R"((https?:\/\/)?([a-zA-Z0-9-]+\.)+[a-zA-Z]{2,}(\/[a-zA-Z0-9@:%_+.~#?&//=]*)?)")));
    return matchesWhole(pattern, text);
}

bool Utils::isEmailValid(const QString &text) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral(R"([a-zA-Z0-9.a-zA-Z0-9.!#$%&'*+-/=?^_`{|}~]+@[a-zA-Z0-9]+\.[a-zA-Z]{2,})")));
    return matchesWhole(pattern, text);
}

}  // namespace nimbra
