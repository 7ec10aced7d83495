#pragma once

#include "outbound.h"

#include <singbox_config/validate.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// What the rules see of one connection.
struct RouteInput {
    Destination destination;
    std::string inbound;
    std::string network = "tcp";  // "tcp" or "udp"
    std::string sniffedDomain;  // from TLS SNI, the HTTP Host or a QUIC Initial, when sniffed
    std::string protocol;       // "tls", "http", "quic", "dns" once sniffed
    std::optional<asio::ip::address> resolved;  // after a "resolve" action

    // The name the domain rules match: the destination when it is a name, else the
    // sniffed one.
    std::string domain() const;
    std::optional<asio::ip::address> address() const;
};

// One step of routing. Sniff and resolve need the connection's help; the caller does
// them and asks again from `next`.
struct RouteStep {
    enum class Kind { Route, Reject, Sniff, Resolve, HijackDns } kind = Kind::Route;
    Outbound *outbound = nullptr;
    std::size_t next = 0;
    std::chrono::milliseconds sniffTimeout{300};
    std::string resolveServer;    // "resolve": the DNS server's tag, empty for the rules
    std::string resolveStrategy;  // "resolve": "prefer_ipv4" and the like, empty for the default
    std::string rule;  // "rule 3" or "final", for the log
};

struct CompiledRule;

class Router {
public:
    // Loads the route's rule sets; rules and rule sets it cannot evaluate are logged once
    // here and skipped. Throws std::runtime_error when a rule set cannot be read.
    Router(const json &route, const Outbounds &outbounds, const singbox_config::Options &options);
    ~Router();

    RouteStep evaluate(const RouteInput &input, std::size_t from) const;

private:
    std::vector<std::unique_ptr<CompiledRule>> rules_;
    std::vector<std::unique_ptr<CompiledRule>> ruleSets_;  // kept alive for the rules
    Outbound *final_ = nullptr;
};

bool isPrivateAddress(const asio::ip::address &address);

}  // namespace nimbra::ostrel
