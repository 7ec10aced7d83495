#pragma once

// Linux only: the system routing that sends traffic into the TUN inbound (sing-box's
// auto_route, strict_route, route_address and route_exclude_address), and its removal.

#include "netlink_linux.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::ostrel {

struct TunRoutePlan {
    std::string interfaceName = "nimbra-tun";
    std::uint32_t table = 2022;
    std::uint32_t priorityBase = 9000;  // the rules take priorityBase .. priorityBase + kTunRulePriorities - 1
    std::uint32_t fwmark = 0x2022;      // the core's own sockets carry it (SO_MARK) and bypass the tunnel
    bool ipv6 = false;                  // the TUN device carries IPv6
    bool strictRoute = false;
    std::vector<netlink::IpPrefix> routeAddresses;  // empty: the default routes
    std::vector<netlink::IpPrefix> excludeV4, excludeV6;
};

// The block of rule priorities a plan owns; anything in it is ours and is removed.
inline constexpr std::uint32_t kTunRulePriorities = 10;

// Brings the device up with its MTU and addresses (IPv6 ones usable at once).
void configureTunInterface(const std::string &interfaceName, const std::vector<netlink::IpPrefix> &addresses, std::uint32_t mtu);

// Installs the plan's routes and rules, first removing whatever an earlier run left in the
// same priority block and table. On failure nothing of it stays behind; throws
// netlink::NetlinkError (the kernel refused) or std::invalid_argument (a bad plan).
void applyRoutes(const TunRoutePlan &plan);

// Removes every rule in the plan's priority block and every route of its table, for both
// families; idempotent, and it also clears what a crashed run left. Problems are logged.
void removeRoutes(const TunRoutePlan &plan) noexcept;

}  // namespace nimbra::ostrel
