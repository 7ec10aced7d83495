/*
 * Turns a subscription body into UserVpnConfiguration records. When the trimmed body starts with
 * '{', parseSubscriptionBody tries a JSON document of outbounds first. If the text has no "://",
 * it tries Base64 next, and then reads one share link per line; a failed JSON or Base64 step is
 * logged and the text falls through to the next step. Each record's ip is a djb2 hash of a key:
 * the fragment's name and flag code for links, the tag for outbounds. Its description comes from a
 * map decoded from a header. assembleServerList merges lists and applies favourites by that ip.
 */
#include "features/servers/server_list_parser.h"

#include "domain/error.h"
#include "core/logger/logger.h"
#include "domain/json.h"
#include "core/utils/text_codecs.h"
#include "core/utils/uri.h"
#include "core/utils/utils.h"
#include "features/servers/emoji_country_parser.h"

#include <QRegularExpression>
#include <QSet>

#include <exception>

namespace nimbra {

namespace {

QString decodeUtf8(const QByteArray &bytes) {
    std::optional<QString> text = decodeUtf8Strict(bytes);
    // A strict-decoding failure becomes an Error, so bad bytes reach the same catch as bad Base64.
    if (!text) throw Error(QStringLiteral("Invalid UTF-8 after Base64 decoding"));
    return *text;
}

// Base64 in the standard or the URL-safe alphabet, padding required, as one piece: any
// character outside the alphabet (a line break included) fails the whole text.
QByteArray decodeBase64(const QString &text) {
    // A length that is not a multiple of four means missing padding: "QUJD" passes and "QUJ" fails
    // here.
    if (text.size() % 4 != 0) throw Error(QStringLiteral("Invalid Base64 length %1").arg(text.size()));
    for (const QChar c : text) {
        // Only ASCII reaches toLatin1, so each character becomes exactly one byte.
        if (c.unicode() >= 0x80) throw Error(QStringLiteral("Invalid Base64 character"));
    }
    const QByteArray bytes = text.toLatin1();
    // The standard alphabet is tried first; text with '-' or '_' fails it and then decodes with
    // the URL-safe alphabet.
    for (const auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
        const auto result = QByteArray::fromBase64Encoding(bytes, alphabet | QByteArray::AbortOnBase64DecodingErrors);
        if (result) return *result;
    }
    throw Error(QStringLiteral("Invalid Base64 text"));
}

QString fragmentOf(const QString &line, qsizetype hash) {
    // No '#' gives an empty fragment, which the flag parser turns into ("unknown", "").
    if (hash < 0) return {};
    // Everything after the first '#' is the fragment, any later '#' included; a bad escape throws,
    // and parseVpnUrl catches and logs it.
    const auto decoded = percentDecode(line.mid(hash + 1));
    if (!decoded) throw Error(QStringLiteral("Malformed percent escape in \"%1\"").arg(line.mid(hash + 1)));
    return *decoded;
}

// A JSON scalar as the text a key or a description uses: strings as they are, other
// values as their JSON text (so a number gives its digits, null gives "null").
QString jsonText(const Json &value) {
    if (value.is_string()) return fromUtf8(value.get<std::string>());
    return dumpJson(value);
}

// False when stripping decorative marks and folding whitespace would leave the text as
// it is, up to trimming: no ⚡ ⭐ 🎮 and no space other than single U+0020s. U+180E is
// whitespace to PCRE2 but not to QChar, so it takes the slow path too.
bool needsEmojiOrSpaceCleanup(const QString &text) {
    bool previousSpace = false;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        // Works on UTF-16 units, so U+1F3AE is matched as its surrogate pair D83C DFAE.
        const char16_t c = text.at(i).unicode();
        if (c == 0x26A1 || c == 0x2B50 || c == 0x180E) return true;
        if (c == 0xD83C && i + 1 < size && text.at(i + 1).unicode() == 0xDFAE) return true;
        const bool space = QChar::isSpace(c);
        // Any space other than U+0020, or a second space in a row, needs folding: "a  b" and
        // "a\tb" both take the slow path.
        if (space && (c != u' ' || previousSpace)) return true;
        previousSpace = space;
    }
    return false;
}

// urlToId for a link whose fragment is already split into flag code and name.
QString linkId(const QString &line, qsizetype hash, const QString &code, const QString &name) {
    const QString stripped = ServerListParser::stripDecorativeEmojis(name);
    // The name and flag identify a server, so its favourite mark and selection survive
    // changes of credentials or parameters in the rest of the link.
    if (!stripped.isEmpty()) return QString::number(ServerListParser::djb2(stripped + QLatin1Char(' ') + code));
    // Without a name, the link minus its fragment is keyed by host:port, or by the whole link when
    // no host parses.
    const QString link = hash < 0 ? line : line.left(hash);
    return QString::number(ServerListParser::djb2(ServerListParser::extractStableKey(link).value_or(link)));
}

}  // namespace

ServerListParser::ServerListParser(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

bool ServerListParser::isVpnUrl(const QString &trimmedLine) {
    for (const char *scheme : {"vless://", "vmess://", "trojan://", "ss://", "hysteria2://"}) {
        if (trimmedLine.startsWith(QLatin1String(scheme))) return true;
    }
    return false;
}

quint32 ServerListParser::djb2(const QString &text) {
    quint32 hash = 5381;
    // Unsigned arithmetic wraps modulo 2^32, which is the hash's definition.
    for (const QChar c : text) hash = (hash << 5) + hash + c.unicode();
    return hash;
}

QString ServerListParser::stripDecorativeEmojis(const QString &text) {
    // A U+FE0F variation selector right after a mark is removed with it.
    static const QRegularExpression decorative(QStringLiteral("[\\x{26A1}\\x{2B50}\\x{1F3AE}]\\x{FE0F}?"));
    static const QRegularExpression spaces(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    // Most names have no decorative mark and only single plain spaces, where both
    // regular expressions are no-ops; skipping them saves about a third of a large parse.
    if (!needsEmojiOrSpaceCleanup(text)) return text.trimmed();
    QString result = text;
    result.remove(decorative);
    result.replace(spaces, QStringLiteral(" "));
    return result.trimmed();
}

std::optional<QString> ServerListParser::extractStableKey(const QString &linkWithoutFragment) {
    const auto uri = Uri::parse(linkWithoutFragment);
    if (!uri || uri->host.isEmpty()) return std::nullopt;
    // A link without a port is keyed as "host:0".
    return uri->host + QLatin1Char(':') + QString::number(uri->port.value_or(0));
}

QString ServerListParser::urlToId(const QString &line) {
    const qsizetype hash = line.indexOf(QLatin1Char('#'));
    // A bad escape throws from fragmentOf, and nothing here catches it.
    const auto [code, name] = EmojiCountryParser::parse(fragmentOf(line, hash));
    return linkId(line, hash, code, name);
}

ProtocolType ServerListParser::typeToProtocol(const QString &outboundType) {
    if (outboundType == QLatin1String("vmess")) return ProtocolType::vmess;
    if (outboundType == QLatin1String("trojan")) return ProtocolType::trojan;
    if (outboundType == QLatin1String("shadowsocks")) return ProtocolType::ss;
    if (outboundType == QLatin1String("wireguard")) return ProtocolType::wireguard;
    return ProtocolType::vless;  // vless and every other type, groups included
}

QString ServerListParser::descriptionFor(const QString &fragment, const ServerDescriptions &descriptions) {
    // An empty map returns at once, before any trimming.
    if (descriptions.isEmpty()) return {};
    if (const auto it = descriptions.constFind(fragment); it != descriptions.cend()) return *it;
    const QString trimmed = fragment.trimmed();
    // A second lookup only when trimming changed the key: most fragments have no description.
    return trimmed.size() == fragment.size() ? QString() : descriptions.value(trimmed);
}

std::optional<UserVpnConfiguration> ServerListParser::parseVpnUrl(const QString &line,
                                                                  const ServerDescriptions &descriptions) const {
    try {
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        const QString fragment = fragmentOf(line, hash);
        const auto [code, name] = EmojiCountryParser::parse(fragment);
        UserVpnConfiguration server;
        server.ip = linkId(line, hash, code, name);
        server.configurations = {{line, Utils::extractProtocol(line)}};
        server.region = {code, QString()};
        // A fragment that holds only a flag, or nothing at all, leaves name empty, and the whole
        // link becomes the title.
        server.title = name.isEmpty() ? line : name;
        server.rawTitle = fragment;
        server.description = descriptionFor(fragment, descriptions);
        return server;
    } catch (const std::exception &) {
        logger_->warning(QStringLiteral("Failed to parse VPN URL: ") + describeException(std::current_exception()));
        return std::nullopt;
    }
}

QList<UserVpnConfiguration> ServerListParser::parseJsonSubscription(const QString &trimmedBody,
                                                                    const ServerDescriptions &descriptions) const {
    const Json document = parseJson(trimmedBody);
    // A document that is no object throws; parseSubscriptionBody catches this and goes on to line
    // parsing.
    if (!document.is_object()) throw Error(QStringLiteral("The subscription is not a JSON object"));
    QList<UserVpnConfiguration> servers;
    const auto outbounds = document.find("outbounds");
    // A missing or null "outbounds" gives an empty list, not an error.
    if (outbounds != document.end() && !outbounds->is_null()) {
        if (!outbounds->is_array()) throw Error(QStringLiteral("\"outbounds\" is not a list"));
        for (const Json &outbound : *outbounds) {
            const auto type = jsonString(outbound, "type");
            // Outbounds without a string type are skipped, and so are the four non-server types
            // below.
            if (!type) continue;
            if (*type == QLatin1String("selector") || *type == QLatin1String("direct") ||
                *type == QLatin1String("block") || *type == QLatin1String("dns")) {
                continue;
            }
            const QString tag = jsonString(outbound, "tag").value_or(QString());
            const auto [code, name] = EmojiCountryParser::parse(tag);
            QString key = tag;
            // An untagged outbound is keyed "server:port" from its JSON values: {server: "h",
            // server_port: 443} gives "h:443"; a missing server gives "", and a missing port gives
            // "null".
            if (key.isEmpty()) {
                const auto server = outbound.find("server");
                const auto port = outbound.find("server_port");
                key = (server == outbound.end() || server->is_null() ? QString() : jsonText(*server)) +
                      QLatin1Char(':') + (port == outbound.end() ? QStringLiteral("null") : jsonText(*port));
            }
            UserVpnConfiguration record;
            // Unlike share links, the whole tag (flag included) is the key.
            record.ip = QString::number(djb2(stripDecorativeEmojis(key)));
            record.region = {code, QString()};
            record.configurations = {{dumpJson(outbound), typeToProtocol(*type)}};
            // A tag holding only a flag keeps the raw tag as the title.
            record.title = name.isEmpty() ? tag : name;
            record.rawTitle = tag;
            // An exact lookup, then a lookup by the trimmed tag, which gives the same result as
            // descriptionFor.
            if (const auto it = descriptions.constFind(tag); it != descriptions.cend()) {
                record.description = *it;
            } else {
                record.description = descriptions.value(tag.trimmed());
            }
            servers.append(std::move(record));
        }
    }
    logger_->info(QStringLiteral("Parsed %1 configs from JSON subscription").arg(servers.size()));
    return servers;
}

QList<UserVpnConfiguration> ServerListParser::parseSubscriptionBody(const QString &body,
                                                                    const ServerDescriptions &descriptions) const {
    QString text = body.trimmed();
    // A document that parses returns here even with zero servers; only a thrown error falls
    // through to the text paths.
    if (text.startsWith(QLatin1Char('{'))) {
        try {
            return parseJsonSubscription(text, descriptions);
        } catch (const std::exception &) {
            logger_->warning(QStringLiteral("Failed to parse JSON subscription: ") +
                             describeException(std::current_exception()));
        }
    }
    // Text containing "://" is taken as plain links. Anything else is treated as Base64; if
    // decoding fails, the original text is still split into lines.
    if (!text.contains(QLatin1String("://"))) {
        try {
            text = decodeUtf8(decodeBase64(text));
        } catch (const std::exception &) {
            logger_->warning(QStringLiteral("Failed to base64-decode subscription body: ") +
                             describeException(std::current_exception()));
        }
    }
    QList<UserVpnConfiguration> servers;
    for (const QString &piece : text.split(QLatin1Char('\n'))) {
        // Trimming also removes the '\r' left by CRLF line ends.
        const QString line = piece.trimmed();
        // Other lines are dropped silently; only links that fail to parse are logged.
        if (!isVpnUrl(line)) continue;
        if (auto server = parseVpnUrl(line, descriptions)) servers.append(std::move(*server));
    }
    logger_->info(QStringLiteral("Parsed %1 configs from subscription body").arg(servers.size()));
    return servers;
}

ServerDescriptions ServerListParser::decodeServerDescriptions(const QString &header) const {
    try {
        // The "base64:" prefix is optional, and all whitespace is removed, so a wrapped header
        // value still decodes under the strict decoder.
        QString text = header.startsWith(QLatin1String("base64:")) ? header.mid(7) : header;
        text.removeIf([](QChar c) { return c.isSpace(); });
        const Json object = parseJson(decodeUtf8(decodeBase64(text)));
        if (!object.is_object()) throw Error(QStringLiteral("The descriptions are not a JSON object"));
        ServerDescriptions result;
        // Keys are trimmed so the trimmed fallback in descriptionFor can match a fragment with
        // stray spaces; non-string values keep their JSON text.
        for (const auto &[name, value] : object.items()) result.insert(fromUtf8(name).trimmed(), jsonText(value));
        return result;
    } catch (const std::exception &) {
        logger_->warning(QStringLiteral("Failed to decode X-Server-Descriptions header: ") +
                         describeException(std::current_exception()));
        return {};
    }
}

QList<UserVpnConfiguration> ServerListParser::getMappedUserVpnConfigs() const {
    logger_->info(QStringLiteral("Try to get user configs"));
    logger_->info(QStringLiteral("Got 0 user VPN configs"));
    return {};
}

QList<UserVpnConfiguration> ServerListParser::assembleServerList(const QList<UserVpnConfiguration> &subscriptionServers,
                                                                 const QList<UserVpnConfiguration> &userServers,
                                                                 const QStringList &favoriteIps, bool deduplicate) {
    const QSet<QString> favorites(favoriteIps.cbegin(), favoriteIps.cend());
    QSet<QString> seen;
    QList<UserVpnConfiguration> result;
    // Subscription servers come first, so with deduplicate a user server whose ip matches one of
    // them is dropped.
    for (const auto *list : {&subscriptionServers, &userServers}) {
        for (const auto &server : *list) {
            if (deduplicate && seen.contains(server.ip)) continue;
            // Without deduplicate every record is kept, and seen is filled but never read.
            seen.insert(server.ip);
            result.append(server.withFavorite(favorites.contains(server.ip)));
        }
    }
    return result;
}

}  // namespace nimbra
