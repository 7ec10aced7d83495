#pragma once

// Linux only: the system routing that sends traffic into the TUN inbound (sing-box's
// auto_route, strict_route, route_address and route_exclude_address), and its removal.

#include "netlink_linux.h"
#include "tun_route_plan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// Brings the device up with its MTU and addresses (IPv6 ones usable at once).
void configureTunInterface(const std::string &interfaceName, const std::vector<netlink::IpPrefix> &addresses, std::uint32_t mtu);

// Installs the plan's routes and rules, first removing whatever an earlier run left in the
// same priority block and table. On failure nothing of it stays behind; throws
// netlink::NetlinkError (the kernel refused) or std::invalid_argument (a bad plan).
void applyRoutes(const TunRoutePlan &plan);

// Removes every rule in the plan's priority block and every route of its table, for both
// families; idempotent, and it also clears what a crashed run left. Problems are logged.
void removeRoutes(const TunRoutePlan &plan) noexcept;

// False once the device, or with `routed` the plan's rules or routes, are gone; true when
// it cannot tell.
bool tunRoutesIntact(const TunRoutePlan &plan, bool routed) noexcept;

}  // namespace nimbra::ostrel
