/*
 * Turns DNS preferences into two forms: the text under which each is stored and the resolver
 * address and strategy values the core takes. It also reads and writes custom servers as JSON and
 * extracts a plain IP literal for use beside an encrypted resolver. The preset resolvers'
 * addresses are built by the same singboxAddress as any custom one, so both follow one syntax.
 */
#include "core/preferences/dns_settings.h"

#include "domain/error.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace nimbra {

QString key(DnsType type) {
    switch (type) {
    case DnsType::doh: return QStringLiteral("doh");
    case DnsType::dot: return QStringLiteral("dot");
    case DnsType::doq: return QStringLiteral("doq");
    case DnsType::doh3: return QStringLiteral("doh3");
    case DnsType::plain: return QStringLiteral("plain");
    }
    return {};
}

QString stripDnsScheme(const QString &text) {
    for (const char *scheme : {"https://", "http://", "tls://", "quic://", "h3://", "udp://"}) {
        if (text.startsWith(QLatin1String(scheme))) return text.mid(qsizetype(qstrlen(scheme)));
    }
    return text;
}

QString singboxAddress(DnsType type, const QString &address) {
    const QString rest = stripDnsScheme(address.trimmed());
    // Any slash left after the scheme counts as a path, so the default path is added only to a
    // bare host. The added path is used only by DoH and DoH3.
    const QString queryPath = rest.contains(QLatin1Char('/')) ? QString() : QStringLiteral("/dns-query");
    switch (type) {
    case DnsType::doh: return QStringLiteral("https://") + rest + queryPath;
    case DnsType::dot: return QStringLiteral("tls://") + rest;
    case DnsType::doq: return QStringLiteral("quic://") + rest;
    case DnsType::doh3: return QStringLiteral("h3://") + rest + queryPath;
    case DnsType::plain: return QStringLiteral("udp://") + rest;
    }
    return rest;
}

QString key(DnsServers server) {
    switch (server) {
    case DnsServers::google: return QStringLiteral("google");
    case DnsServers::cloudflare: return QStringLiteral("cloudflare");
    case DnsServers::quad: return QStringLiteral("quad");
    case DnsServers::googleUdp: return QStringLiteral("googleUdp");
    case DnsServers::cloudflareUdp: return QStringLiteral("cloudflareUdp");
    }
    return {};
}

// The first three presets are DoH and the Udp ones plain, which is what isEncrypted reads.
DnsType dnsType(DnsServers server) {
    switch (server) {
    case DnsServers::google:
    case DnsServers::cloudflare:
    case DnsServers::quad: return DnsType::doh;
    case DnsServers::googleUdp:
    case DnsServers::cloudflareUdp: return DnsType::plain;
    }
    return DnsType::doh;
}

QString plainIp(DnsServers server) {
    switch (server) {
    case DnsServers::google:
    case DnsServers::googleUdp: return QStringLiteral("8.8.8.8");
    case DnsServers::cloudflare:
    case DnsServers::cloudflareUdp: return QStringLiteral("1.1.1.1");
    case DnsServers::quad: return QStringLiteral("9.9.9.9");
    }
    return {};
}

QString address(DnsServers server) { return singboxAddress(dnsType(server), plainIp(server)); }

QString key(IpStrategy strategy) {
    switch (strategy) {
    case IpStrategy::auto_: return QStringLiteral("auto");
    case IpStrategy::preferIpv4: return QStringLiteral("preferIpv4");
    case IpStrategy::preferIpv6: return QStringLiteral("preferIpv6");
    case IpStrategy::ipv4Only: return QStringLiteral("ipv4Only");
    case IpStrategy::ipv6Only: return QStringLiteral("ipv6Only");
    }
    return {};
}

// For auto the result is empty, and the caller then writes no strategy key.
std::optional<QString> singboxValue(IpStrategy strategy) {
    switch (strategy) {
    case IpStrategy::auto_: return std::nullopt;
    case IpStrategy::preferIpv4: return QStringLiteral("prefer_ipv4");
    case IpStrategy::preferIpv6: return QStringLiteral("prefer_ipv6");
    case IpStrategy::ipv4Only: return QStringLiteral("ipv4_only");
    case IpStrategy::ipv6Only: return QStringLiteral("ipv6_only");
    }
    return std::nullopt;
}

Json CustomDnsServer::toJson() const {
    // The type is stored by its key text, which fromJson reads back through fromKey.
    return Json{{"id", toUtf8(id)}, {"address", toUtf8(address)}, {"type", toUtf8(key(type))}};
}

CustomDnsServer CustomDnsServer::fromJson(const Json &json) {
    const auto id = jsonString(json, "id");
    const auto address = jsonString(json, "address");
    const auto typeText = jsonString(json, "type");
    // A type text that names no DnsType counts as missing, just like an absent key.
    const auto type = typeText ? fromKey<DnsType>(*typeText) : std::nullopt;
    if (!id || !address || !type) {
        // The whole JSON object goes into the message, so the failing entry can be seen.
        throw Error(QStringLiteral("Invalid custom DNS server: %1").arg(dumpJson(json)), ErrorCode::jsonDecode);
    }
    return CustomDnsServer{*id, *address, *type};
}

QString customDnsPlainIp(const QString &address) {
    // Only the shape is tested: four groups of one to three digits, with no check of each group's
    // value.
    static const QRegularExpression ipv4(QStringLiteral("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
    const QString text = address.trimmed();
    const QString beforeColon = text.section(QLatin1Char(':'), 0, 0);
    if (ipv4.match(beforeColon).hasMatch()) return beforeColon;

    // The callers put plainIp after "udp://" and "tcp://" and between "https://" and
    // "/dns-query", so an IPv6 literal must carry its brackets to stay a valid URL host.
    auto isIpv6 = [](const QString &literal) {
        QHostAddress parsed;
        return parsed.setAddress(literal) && parsed.protocol() == QAbstractSocket::IPv6Protocol;
    };
    if (text.startsWith(QLatin1Char('['))) {
        // With no closing bracket the index is -1, and "[]" gives an empty literal that fails
        // isIpv6, so both fall through to the default.
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close > 0) {
            const QString literal = text.mid(1, close - 1);
            const QString rest = text.mid(close + 1);
            static const QRegularExpression port(QStringLiteral("^(:\\d{1,5})?$"));
            // The rest must be empty or a colon with one to five digits: "[2001:db8::1]:853" gives
            // "[2001:db8::1]", while "[::1]x" falls through.
            if (isIpv6(literal) && port.match(rest).hasMatch()) return QLatin1Char('[') + literal + QLatin1Char(']');
        }
    } else if (text.count(QLatin1Char(':')) >= 2 && isIpv6(text)) {
        return QLatin1Char('[') + text + QLatin1Char(']');
    }
    // The default for host names, texts with a scheme and anything else not recognised above.
    return QStringLiteral("8.8.8.8");
}

}  // namespace nimbra
