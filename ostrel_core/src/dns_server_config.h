#pragma once

// One entry of dns.servers, in the legacy "address" form ("8.8.8.8", "tls://dns.google",
// "https://1.1.1.1/dns-query", "local", "rcode://refused") or the typed form
// ({"type": "udp", "server": ..., "server_port": ...}), read into one shape.
#include "dns_message.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace nimbra::ostrel {

struct DnsServerConfig {
    std::string tag;
    // "udp", "tcp", "tls", "https", "local" and "rcode" are served; anything else
    // ("fakeip", "dhcp", "quic", "h3", ...) is named here and never answers.
    std::string kind;
    std::string host;  // a name or an address literal
    std::uint16_t port = 0;
    std::string path;           // https
    std::string tlsServerName;  // tls, https: the name the certificate must carry
    std::string rcode;          // rcode: "success", "refused", "name_error", ...
    std::string detour;         // outbound tag; empty for direct
    std::string resolver;       // server that resolves `host`; empty for the section's default
    std::string resolverStrategy;
    std::string strategy;  // the default for names looked up through this server
    std::string problem;   // why the entry cannot be used; empty when it can

    bool served() const;
    // The answer of an rcode server: "success", "format_error", "server_failure",
    // "name_error", "not_implemented" or "refused".
    std::optional<dns::Rcode> rcodeAnswer() const;
    bool needsResolver() const;  // its host is a name
};

// `index` names an entry without a tag ("dns-server-2").
DnsServerConfig parseDnsServer(const nlohmann::ordered_json &entry, std::size_t index);

}  // namespace nimbra::ostrel
