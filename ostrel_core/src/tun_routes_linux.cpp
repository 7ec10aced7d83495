#include "tun_routes_linux.h"

#include "log.h"

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

// How traffic reaches the TUN device. Per family, with T = plan.table, M = plan.fwmark and
// P = plan.priorityBase (priority 0 `lookup local` stays first, so loopback and the
// machine's own addresses are never touched):
//
//   P+0  fwmark M lookup main                     the core's own sockets leave directly
//   P+1  to <excluded range> lookup main          one per route_exclude_address, all in P+1
//   P+2  lookup main suppress_prefixlength 0      not with strict_route: main's specific
//                                                 routes (connected LANs) still apply, its
//                                                 default route does not
//   P+3  lookup T                                 T: the default route (or each
//                                                 route_address) via the TUN device
//
// A packet T has no route for (route_address set) falls through to main. With strict_route
// nothing but the marked traffic and the exclusions escapes the tunnel.
// IPv6 when the device carries none: without strict_route it is left alone; with it the
// same rules go in, but T holds `unreachable ::/0`, so IPv6 fails at once (programs fall
// back to IPv4 without waiting for a timeout) instead of leaking around the tunnel.
// Each slot has a fixed priority so that the block is the same for any plan, and removal
// is "every rule in P .. P+9 and every route in T": it needs no record of what was added,
// and so also clears a crashed run. A crash leaves at worst `lookup T` with T emptied by
// the vanished device, which falls through to main and does not cut the user off.

namespace nimbra::ostrel {

using netlink::IpPrefix;
using netlink::NetlinkError;
using netlink::Route;
using netlink::RouteNetlink;
using netlink::Rule;

namespace {

constexpr std::uint32_t kMarkSlot = 0;
constexpr std::uint32_t kExcludeSlot = 1;
constexpr std::uint32_t kSuppressSlot = 2;
constexpr std::uint32_t kTunnelSlot = 3;

// Main, local, default and unspecified: flushing one of them would cut the machine off.
void checkPlan(const TunRoutePlan &plan) {
    if (plan.table == RT_TABLE_UNSPEC || (plan.table >= RT_TABLE_COMPAT && plan.table <= RT_TABLE_LOCAL))
        throw std::invalid_argument("routing table " + std::to_string(plan.table) + " is one of the system's");
    if (plan.priorityBase == 0 || plan.priorityBase > std::numeric_limits<std::uint32_t>::max() - kTunRulePriorities)
        throw std::invalid_argument("rule priority " + std::to_string(plan.priorityBase) + " is out of range");
}

Rule lookup(bool v6, std::uint32_t priority, std::uint32_t table) {
    Rule rule;
    rule.v6 = v6;
    rule.priority = priority;
    rule.table = table;
    return rule;
}

std::vector<IpPrefix> distinctRanges(const std::vector<IpPrefix> &ranges, bool v6, const char *what) {
    std::vector<IpPrefix> out;
    for (const IpPrefix &range : ranges) {
        if (range.v6 != v6) throw std::invalid_argument(std::string(what) + " " + range.text() + " is not " + (v6 ? "IPv6" : "IPv4"));
        const IpPrefix normalized = range.normalized();
        if (std::find(out.begin(), out.end(), normalized) == out.end()) out.push_back(normalized);
    }
    return out;
}

// The routes of table T for one family; none means the family is left alone.
std::vector<Route> tunnelRoutes(const TunRoutePlan &plan, bool v6, int interfaceIndex) {
    std::vector<Route> routes;
    if (!v6 || plan.ipv6) {
        std::vector<IpPrefix> destinations;
        for (const IpPrefix &range : plan.routeAddresses) {
            if (range.v6 == v6) destinations.push_back(range);
        }
        if (plan.routeAddresses.empty()) destinations.push_back(IpPrefix::everything(v6));
        for (const IpPrefix &destination : distinctRanges(destinations, v6, "route address"))
            routes.push_back({destination, plan.table, interfaceIndex});
    } else if (plan.strictRoute) {
        routes.push_back({IpPrefix::everything(true), plan.table, 0, netlink::RouteType::Unreachable});
    }
    return routes;
}

void installFamily(RouteNetlink &netlink, const TunRoutePlan &plan, bool v6, const std::vector<Route> &routes) {
    const std::uint32_t base = plan.priorityBase;
    Rule marked = lookup(v6, base + kMarkSlot, RT_TABLE_MAIN);
    marked.fwmark = plan.fwmark;
    netlink.addRule(marked);
    for (const IpPrefix &range : distinctRanges(v6 ? plan.excludeV6 : plan.excludeV4, v6, "excluded range")) {
        Rule excluded = lookup(v6, base + kExcludeSlot, RT_TABLE_MAIN);
        excluded.destination = range;
        netlink.addRule(excluded);
    }
    if (!plan.strictRoute) {
        Rule specific = lookup(v6, base + kSuppressSlot, RT_TABLE_MAIN);
        specific.suppressPrefixLength = 0;
        netlink.addRule(specific);
    }
    for (const Route &route : routes) netlink.addRoute(route);
    // Last, so that traffic only turns to the tunnel once every way around it exists.
    netlink.addRule(lookup(v6, base + kTunnelSlot, plan.table));
}

}  // namespace

void configureTunInterface(const std::string &interfaceName, const std::vector<IpPrefix> &addresses, std::uint32_t mtu) {
    RouteNetlink netlink;
    const int index = netlink.interfaceIndex(interfaceName);
    if (mtu) netlink.setMtu(index, mtu);
    netlink.setLinkUp(index);
    for (const IpPrefix &address : addresses) netlink.addAddress(index, address);
}

void applyRoutes(const TunRoutePlan &plan) {
    checkPlan(plan);
    distinctRanges(plan.excludeV4, false, "excluded range");
    distinctRanges(plan.excludeV6, true, "excluded range");
    removeRoutes(plan);
    try {
        RouteNetlink netlink;
        const int index = netlink.interfaceIndex(plan.interfaceName);
        for (const bool v6 : {false, true}) {
            const auto routes = tunnelRoutes(plan, v6, index);
            if (routes.empty()) continue;
            try {
                installFamily(netlink, plan, v6, routes);
            } catch (const NetlinkError &error) {
                // A kernel without IPv6 cannot leak it either.
                if (!(v6 && !plan.ipv6 && error.code().value() == EAFNOSUPPORT)) throw;
                logDebug(std::string("tun routes: no IPv6 in this kernel, nothing to guard: ") + error.what());
            }
        }
    } catch (...) {
        removeRoutes(plan);
        throw;
    }
}

void removeRoutes(const TunRoutePlan &plan) noexcept {
    try {
        checkPlan(plan);
        RouteNetlink netlink;
        for (const bool v6 : {false, true}) {
            try {
                netlink.deleteRulesInPriorityRange(v6, plan.priorityBase, plan.priorityBase + kTunRulePriorities - 1);
                netlink.flushTable(v6, plan.table);
            } catch (const NetlinkError &error) {
                if (error.code().value() != EAFNOSUPPORT) logWarn(std::string("tun routes: ") + error.what());
            }
        }
    } catch (const std::exception &error) {
        logWarn(std::string("tun routes: cannot remove: ") + error.what());
    }
}

bool tunRoutesIntact(const TunRoutePlan &plan, bool routed) noexcept {
    if (::if_nametoindex(plan.interfaceName.c_str()) == 0) return false;
    if (!routed) return true;
    try {
        RouteNetlink netlink;
        const auto rules = netlink.listRules(false);
        const bool ruleThere = std::any_of(rules.begin(), rules.end(), [&](const Rule &rule) {
            return rule.table == plan.table && rule.priority >= plan.priorityBase &&
                   rule.priority < plan.priorityBase + kTunRulePriorities;
        });
        return ruleThere && !netlink.listRoutes(false, plan.table).empty();
    } catch (const std::exception &) {
        return true;
    }
}

}  // namespace nimbra::ostrel
