/*
 * Stateless helpers shared by the configuration code. They tell a JSON configuration from a share
 * link, derive outbound tags and write paths the core reads. They also classify the selected
 * server for auto routing and produce a masked copy of a configuration for the log. For auto
 * routing, locateInOutbounds finds the indices, and resolveServerRoutingCategory combines them
 * with the country code and title into a category.
 */
#include "features/vpn_config/vpn_config_helpers.h"

#include "core/logger/log_masking.h"
#include "core/utils/uri.h"

#include <QNetworkInterface>

#include <algorithm>
#include <QRegularExpression>

namespace nimbra {

bool isCompleteConfiguration(const QString &text) {
    for (const QChar c : text) {
        // Decided by the first non-space character; an empty or all-blank text is not a
        // configuration.
        if (!c.isSpace()) return c == QLatin1Char('{');
    }
    return false;
}

// Example: base C:\data and path C:\data\rule-set\x.srs give rule-set/x.srs. A path outside base
// keeps its full form with slashes converted. The prefix test is case-sensitive.
QString singboxPath(QString base, QString path) {
    base.replace(QLatin1Char('\\'), QLatin1Char('/'));
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
    return path.startsWith(base) ? path.mid(base.size()) : path;
}

std::optional<QString> tagFromUrl(const QString &text) {
    if (isCompleteConfiguration(text)) {
        const std::string utf8 = toUtf8(text);
        // Parsed without exceptions; malformed JSON yields a discarded value and falls through to
        // the share-link parse.
        const Json object = Json::parse(utf8, nullptr, false);
        if (object.is_object()) {
            const auto tag = jsonString(object, "tag");
            if (tag && !tag->isEmpty()) return tag;
            // Still nullopt when the object has neither a non-empty tag nor a type.
            return jsonString(object, "type");
        }
    }
    const auto uri = Uri::parse(text);
    if (!uri || !uri->fragment || uri->fragment->isEmpty()) return std::nullopt;
    // A fragment that fails to decode is used raw. Example: #My%20Server gives "My Server".
    return percentDecode(*uri->fragment).value_or(*uri->fragment);
}

bool isIpAddress(const QString &text) {
    // A bare IPv6 literal cannot be a URI host without brackets, yet it is an address.
    if (text.contains(QLatin1Char(':')) && QHostAddress(text).protocol() == QAbstractSocket::IPv6Protocol) return true;
    // Accepted only when the parser reads back exactly the text as host, which rules out ports,
    // paths and user info.
    const auto uri = Uri::parse(QStringLiteral("dummy://") + text);
    if (!uri || uri->host != text) return false;
    static const QRegularExpression ipv4(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"));
    // A colon in a host the parser accepted is taken as an IPv6 form.
    return ipv4.match(text).hasMatch() || text.contains(QLatin1Char(':'));
}

bool hasRealIpv6(const std::function<void(const QString &)> &warn) {
    try {
        for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
            // The app's own tunnel is skipped, so its addresses never count as real IPv6.
            if (interface.name() == QLatin1String("nimbra-tun")) continue;
            for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
                const QHostAddress ip = entry.ip();
                // Link-local and loopback addresses do not count; any other IPv6 address returns
                // true at once.
                if (ip.protocol() == QAbstractSocket::IPv6Protocol && !ip.isLinkLocal() && !ip.isLoopback()) return true;
            }
        }
    } catch (const std::exception &error) {
        if (warn) warn(QStringLiteral("Failed to check IPv6 availability: ") + QString::fromUtf8(error.what()));
    }
    return false;
}

Json patchedMixedInbound(const Json &inbound, int port) {
    Json copy = inbound;
    copy["listen_port"] = port;
    // Loopback whatever the body says: on another address the proxy would be open to
    // the whole local network.
    copy["listen"] = "127.0.0.1";
    copy["set_system_proxy"] = false;
    return copy;
}

std::chrono::hours parseUpdateInterval(const std::optional<QString> &text) {
    if (!text) return std::chrono::hours(24);
    // Only the first run of digits followed by h counts. "5h30m" gives 5 hours; "90m" or "1d" give
    // 24 hours; "0h" gives zero.
    static const QRegularExpression hours(QStringLiteral("(\\d+)h"));
    const auto match = hours.match(*text);
    if (!match.hasMatch()) return std::chrono::hours(24);
    bool ok = false;
    const qlonglong value = match.captured(1).toLongLong(&ok);
    // A number too large for toLongLong fails the conversion and yields 24 hours.
    return ok ? std::chrono::hours(value) : std::chrono::hours(24);
}

OutboundLocation locateInOutbounds(const Json &outbounds, const std::optional<QString> &selectedTag) {
    static const QRegularExpression divider(QStringLiteral("остальные\\s+по\\s+алфавиту"));
    OutboundLocation location;
    if (!outbounds.is_array()) return location;
    for (size_t i = 0; i < outbounds.size(); ++i) {
        const auto tag = jsonString(outbounds[i], "tag");
        if (!tag || tag->isEmpty()) continue;
        // Only the first match of each is kept. The divider test lower-cases the tag, while the
        // selected tag must match exactly.
        if (!location.dividerIndex && divider.match(tag->toLower()).hasMatch()) location.dividerIndex = static_cast<int>(i);
        if (!location.selectedIndex && selectedTag && *tag == *selectedTag) location.selectedIndex = static_cast<int>(i);
    }
    return location;
}

QString categoryName(ServerRoutingCategory category) {
    switch (category) {
    case ServerRoutingCategory::ruServer: return QStringLiteral("ruServer");
    case ServerRoutingCategory::unrouted: return QStringLiteral("unrouted");
    case ServerRoutingCategory::lte: return QStringLiteral("lte");
    case ServerRoutingCategory::ruDirect: return QStringLiteral("ruDirect");
    }
    return {};
}

ServerRoutingCategory resolveServerRoutingCategory(const QString &countryCode, std::optional<int> dividerIndex,
                                                   const QString &title, std::optional<int> selectedIndex) {
    // LTE must stand alone: a letter on either side, as in "ALTEX", prevents a match, while digits
    // or punctuation do not. The title is upper-cased first, so "lte" also matches.
    static const QRegularExpression lte(QStringLiteral("(?:^|[^A-Za-z])LTE(?:[^A-Za-z]|$)"));
    // The order decides the result: an RU country wins over everything, then a position after the
    // divider gives unrouted, then LTE in the title, else ruDirect. Example: country de, divider
    // 5, selected 8 gives unrouted; selected 3 with title "DE LTE 2" gives lte.
    if (countryCode.toUpper() == QLatin1String("RU")) return ServerRoutingCategory::ruServer;
    if (dividerIndex && selectedIndex && *selectedIndex > *dividerIndex) return ServerRoutingCategory::unrouted;
    if (lte.match(title.toUpper()).hasMatch()) return ServerRoutingCategory::lte;
    return ServerRoutingCategory::ruDirect;
}

namespace {

// Members that carry credentials, wherever they appear.
bool isCredentialKey(const std::string &key) {
    // Key names are matched exactly and case-sensitively, at any depth.
    static const char *const keys[] = {"secret",      "password",  "uuid",     "private_key", "pre_shared_key",
                                       "psk",         "auth_str",  "auth",     "token",       "short_id",
                                       "clashApiToken", "username", "obfs_password"};
    for (const char *candidate : keys) {
        if (key == candidate) return true;
    }
    return false;
}

void maskInPlace(Json &value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isCredentialKey(it.key()) && it.value().is_string()) {
                it.value() = toUtf8(maskSecret(fromUtf8(it.value().get<std::string>())));
            } else if (isCredentialKey(it.key()) && (it.value().is_array() || it.value().is_number())) {
                it.value() = "***";
            } else {
                maskInPlace(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto &item : value) maskInPlace(item);
    } else if (value.is_string()) {
        // Share links carry their credential before the "@" (or, for vmess, inside the
        // encoded payload), and other texts may hold UUIDs. Most texts are short tags and
        // addresses: they are let through before any regular expression runs.
        const std::string &raw = value.get_ref<const std::string &>();
        const bool mayBeLink = raw.find("://") != std::string::npos;
        // Cheap prefilters run before any regular expression: a text needs "://", or at least 36
        // characters with four hyphens, the length and hyphen count of a UUID.
        const bool mayHoldUuid = raw.size() >= 36 && std::count(raw.begin(), raw.end(), '-') >= 4;
        if (!mayBeLink && !mayHoldUuid) return;
        static const QRegularExpression userInfo(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://)[^@/?#\\s]+@"));
        const QString text = fromUtf8(raw);
        QString masked = text;
        // Replaced whole, since the userinfo pattern cannot reach inside the encoded payload.
        if (masked.startsWith(QLatin1String("vmess://"))) {
            masked = QStringLiteral("vmess://***");
        } else {
            masked.replace(userInfo, QStringLiteral("\\1***@"));
            masked = maskUuids(masked);
        }
        // Written back only when something changed, so untouched strings stay as they were.
        if (masked != text) value = toUtf8(masked);
    }
}

}  // namespace

Json maskedConfigForLog(const Json &config) {
    // Masks a copy, so the caller's configuration stays intact for the core.
    Json copy = config;
    maskInPlace(copy);
    return copy;
}

}  // namespace nimbra
