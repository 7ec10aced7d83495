#pragma once

#include "ip_prefix.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// What the TUN inbound routes into its device (sing-box's auto_route, strict_route,
// route_address and route_exclude_address), as each platform's routing code takes it.
struct TunRoutePlan {
    std::string interfaceName = "nimbra-tun";
    std::uint32_t table = 2022;         // Linux: the routing table of the tunnel's routes
    std::uint32_t priorityBase = 9000;  // Linux: the rules take priorityBase .. priorityBase + kTunRulePriorities - 1
    std::uint32_t fwmark = 0x2022;      // Linux: the core's own sockets carry it (SO_MARK) and bypass the tunnel
    bool ipv6 = false;                  // the TUN device carries IPv6
    bool strictRoute = false;
    std::vector<IpPrefix> routeAddresses;  // empty: the default routes
    std::vector<IpPrefix> excludeV4, excludeV6;
};

// The block of rule priorities a plan owns; anything in it is ours and is removed.
inline constexpr std::uint32_t kTunRulePriorities = 10;

}  // namespace nimbra::ostrel
