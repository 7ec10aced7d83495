/*
 * Reads one entry of dns.servers into a DnsServerConfig. The presence of an "address" key picks
 * the form: parseAddress splits the legacy string into scheme, host, port and path, and parseTyped
 * reads the typed fields. Both forms then share the same tail: the tag fallback, the kind
 * placeholder, the TLS name, the detour and the strategy. Bad input never throws; the reason is
 * kept in `problem`, and the entry is still returned.
 */
#include "dns_server_config.h"

#include "domain_matcher.h"
#include "net.h"

#include <algorithm>
#include <cctype>

namespace nimbra::ostrel {

namespace {

using json = nlohmann::ordered_json;

// Each kind's well-known port, for example 853 for "tls", 443 for "https" and 53 for "udp", "tcp"
// and any other kind.
std::uint16_t defaultPort(const std::string &kind) {
    if (kind == "tls" || kind == "quic") return 853;
    if (kind == "https" || kind == "h3") return 443;
    return 53;
}

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal.
bool splitHostPort(const std::string &authority, std::string &host, std::uint16_t &port) {
    // `port` is only written when a port is given, so the caller must set the default first. More
    // than one colon without brackets is read as a bare IPv6 literal and taken whole as the host,
    // so "::1" is a host while "[::1]:5353" gives host "::1" and port 5353. "[]", ":53" and "[::1"
    // are rejected.
    std::string portText;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            portText = rest.substr(1);
        }
    } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    } else {
        host = authority;
    }
    if (host.empty()) return false;
    if (!portText.empty()) {
        // Five digits at most keeps std::stoi in range, and the next check rejects values such as
        // "0" or "99999".
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) return false;
        const int value = std::stoi(portText);
        if (value < 1 || value > 65535) return false;
        port = static_cast<std::uint16_t>(value);
    }
    return true;
}

void parseAddress(const std::string &address, DnsServerConfig &out) {
    if (address == "local" || address == "fakeip") {
        out.kind = address;
        return;
    }
    const std::size_t scheme = address.find("://");
    if (scheme == std::string::npos) {
        out.kind = "udp";
    } else {
        out.kind = address.substr(0, scheme);
        std::transform(out.kind.begin(), out.kind.end(), out.kind.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    }
    std::string rest = scheme == std::string::npos ? address : address.substr(scheme + 3);
    if (out.kind == "rcode") {
        out.rcode = rest;
        if (!out.rcodeAnswer()) out.problem = "rcode \"" + rest + "\" is unknown";
        return;
    }
    if (out.kind == "dhcp") return;
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        out.path = rest.substr(slash);
        rest.erase(slash);
    }
    out.port = defaultPort(out.kind);
    if (!splitHostPort(rest, out.host, out.port)) out.problem = "address \"" + address + "\" is not a server address";
    if (out.kind == "https" && out.path.empty()) out.path = "/dns-query";
}

// The six network kinds read server, server_port, path and tls. Every kind, including "local",
// reads domain_resolver.
void parseTyped(const json &entry, DnsServerConfig &out) {
    out.kind = textOf(entry, "type");
    if (out.kind == "udp" || out.kind == "tcp" || out.kind == "tls" || out.kind == "https" || out.kind == "quic" || out.kind == "h3") {
        out.host = textOf(entry, "server");
        out.port = defaultPort(out.kind);
        if (const auto port = entry.find("server_port"); port != entry.end()) {
            // A port that is not an integer, or that falls outside 1..65535, records a problem and
            // keeps the default port.
            if (!port->is_number_integer() || port->get<long long>() < 1 || port->get<long long>() > 65535) {
                out.problem = "server_port is not a port";
            } else {
                out.port = static_cast<std::uint16_t>(port->get<long long>());
            }
        }
        if (out.host.empty()) out.problem = "no server";
        if (out.kind == "https" || out.kind == "h3") {
            out.path = textOf(entry, "path");
            if (out.path.empty()) out.path = "/dns-query";
        }
        if (const auto tls = entry.find("tls"); tls != entry.end() && tls->is_object()) out.tlsServerName = textOf(*tls, "server_name");
    }
    // domain_resolver is either a server tag, or an object that names a server and a strategy.
    if (const auto resolver = entry.find("domain_resolver"); resolver != entry.end()) {
        if (resolver->is_string()) {
            out.resolver = resolver->get<std::string>();
        } else if (resolver->is_object()) {
            out.resolver = textOf(*resolver, "server");
            out.resolverStrategy = textOf(*resolver, "strategy");
        }
    }
}

}  // namespace

// These are the kinds makeDnsTransport builds a transport for; every other kind is parsed but gets
// none.
bool DnsServerConfig::served() const {
    return kind == "udp" || kind == "tcp" || kind == "tls" || kind == "https" || kind == "local" || kind == "rcode";
}

std::optional<dns::Rcode> DnsServerConfig::rcodeAnswer() const {
    if (rcode == "success") return dns::Rcode::NoError;
    if (rcode == "format_error") return dns::Rcode::FormatError;
    if (rcode == "server_failure") return dns::Rcode::ServerFailure;
    if (rcode == "name_error") return dns::Rcode::NameError;
    if (rcode == "not_implemented") return dns::Rcode::NotImplemented;
    if (rcode == "refused") return dns::Rcode::Refused;
    return std::nullopt;
}

bool DnsServerConfig::needsResolver() const {
    // Only a non-empty host that Destination does not read as an address literal needs another
    // server to resolve it.
    return !host.empty() && !Destination{host, port}.address();
}

DnsServerConfig parseDnsServer(const json &entry, std::size_t index) {
    DnsServerConfig out;
    out.tag = textOf(entry, "tag");
    if (out.tag.empty()) out.tag = "dns-server-" + std::to_string(index);
    // Only the address form reads address_resolver and address_strategy; the typed form takes them
    // from domain_resolver.
    if (entry.contains("address")) {
        parseAddress(textOf(entry, "address"), out);
        out.resolver = textOf(entry, "address_resolver");
        out.resolverStrategy = textOf(entry, "address_strategy");
    } else {
        parseTyped(entry, out);
    }
    // A placeholder, so that the service's log lines never show an empty kind.
    if (out.kind.empty()) out.kind = "(none)";
    if (out.tlsServerName.empty()) out.tlsServerName = out.host;
    out.detour = textOf(entry, "detour");
    out.strategy = textOf(entry, "strategy");
    return out;
}

}  // namespace nimbra::ostrel
