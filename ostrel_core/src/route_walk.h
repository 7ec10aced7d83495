#pragma once

#include "router.h"

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// Names to addresses through the configuration's DNS: `server` is a DNS server's tag
// (empty: by the DNS rules), `strategy` as sing-box spells it (empty: the default).
using NameLookup = std::function<awaitable<std::vector<asio::ip::address>>(
    const std::string &name, const std::string &server, const std::string &strategy)>;

// What the rules may ask of a connection while they are walked.
struct WalkHooks {
    // The first bytes the client sent, waiting at most the given time for them; empty
    // when none came. Sniffing needs them.
    std::function<awaitable<std::span<const std::uint8_t>>(std::chrono::milliseconds)> firstBytes;
    NameLookup lookup;
};

// Walks the rules for one connection, sniffing and resolving as they ask, up to the rule
// that decides (route, reject or hijack-dns). Sniffs and resolves at most once each.
awaitable<RouteStep> walkRoutes(const Router &router, RouteInput &input, const WalkHooks &hooks, const std::string &logPrefix);

}  // namespace nimbra::ostrel
