#pragma once

#include "domain/enum_keys.h"
#include "domain/json.h"

#include <QString>

#include <array>
#include <optional>

namespace nimbra {

enum class DnsType { doh, dot, doq, doh3, plain };
template <>
struct EnumValues<DnsType> {
    static constexpr std::array values{DnsType::doh, DnsType::dot, DnsType::doq, DnsType::doh3, DnsType::plain};
};
QString key(DnsType type);  // "doh", "dot", "doq", "doh3", "plain"
// The resolver address in the core's syntax: the address trimmed, one known scheme
// removed, then the type's scheme put in front ("/dns-query" added for DoH and DoH3
// when the rest has no path).
QString singboxAddress(DnsType type, const QString &address);

// Removes the first of "https://", "http://", "tls://", "quic://", "h3://", "udp://"
// that starts the text; the text unchanged otherwise.
QString stripDnsScheme(const QString &text);

// The preset resolvers.
enum class DnsServers { google, cloudflare, quad, googleUdp, cloudflareUdp };
template <>
struct EnumValues<DnsServers> {
    static constexpr std::array values{DnsServers::google, DnsServers::cloudflare, DnsServers::quad,
                                       DnsServers::googleUdp, DnsServers::cloudflareUdp};
};
QString key(DnsServers server);
DnsType dnsType(DnsServers server);
QString plainIp(DnsServers server);
QString address(DnsServers server);  // singboxAddress of its type and IP
inline bool isEncrypted(DnsServers server) { return dnsType(server) != DnsType::plain; }

// auto_ is stored as "auto" (the C++ keyword cannot name a value).
enum class IpStrategy { auto_, preferIpv4, preferIpv6, ipv4Only, ipv6Only };
template <>
struct EnumValues<IpStrategy> {
    static constexpr std::array values{IpStrategy::auto_, IpStrategy::preferIpv4, IpStrategy::preferIpv6,
                                       IpStrategy::ipv4Only, IpStrategy::ipv6Only};
};
QString key(IpStrategy strategy);  // "auto", "preferIpv4", ...
// The core's "strategy" value; std::nullopt for auto, which writes no strategy at all.
std::optional<QString> singboxValue(IpStrategy strategy);

// A resolver the user defined.
struct CustomDnsServer {
    QString id;       // unique within the list
    QString address;  // as the user typed it
    DnsType type = DnsType::doh;

    bool operator==(const CustomDnsServer &) const = default;

    Json toJson() const;  // {"id", "address", "type"}
    // All three keys are required; throws nimbra::Error (code jsonDecode) otherwise.
    static CustomDnsServer fromJson(const Json &json);
};

// The resolver in effect, derived from the DNS preferences and never stored.
struct ActiveDns {
    QString address;  // in the core's syntax
    bool isEncrypted = false;
    // An IP literal of the resolver, for where an encrypted resolver cannot be used or
    // must be bootstrapped. IPv6 literals are written in brackets, see activeDns.
    QString plainIp;

    bool operator==(const ActiveDns &) const = default;
};

// plainIp for a custom server's address: a bare IPv4 literal (optionally with a port)
// without the port; an IPv6 literal, bare or "[...]" with an optional port, in
// brackets; "8.8.8.8" for anything else (host names, texts with a scheme).
QString customDnsPlainIp(const QString &address);

}  // namespace nimbra
