#pragma once

// Windows only: the TUN adapter's addresses and MTU, and the routing that sends the
// machine's traffic into it (sing-box's auto_route, strict_route, route_address and
// route_exclude_address), over the IP helper API and the Windows Filtering Platform.

#include "ip_prefix.h"
#include "tun_route_plan.h"
#include "windows_net_calls.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// The machine's own way out, without the tunnel: a default route's interface and gateway.
struct DefaultRoute {
    NET_LUID luid{};
    NET_IFINDEX index = 0;
    SOCKADDR_INET nextHop{};  // the unspecified address when the default route is on the link
};

class WindowsTunRoutes {
public:
    // `recordDirectory` keeps the record of the routes added outside the adapter between
    // runs; `program` is this process's executable, whose own connections strict_route's
    // filters let through.
    WindowsTunRoutes(WindowsNetCalls calls, std::filesystem::path recordDirectory, std::wstring program);
    // Closes the filter session (its filters go with it); routes stay until remove().
    ~WindowsTunRoutes();
    WindowsTunRoutes(const WindowsTunRoutes &) = delete;
    WindowsTunRoutes &operator=(const WindowsTunRoutes &) = delete;

    // The adapter's MTU, its interface metric (lowest, so that its DNS server is asked
    // first) and addresses. Throws std::system_error.
    void configureInterface(const std::string &name, const std::vector<IpPrefix> &addresses, std::uint32_t mtu);
    // The lowest-metric default route of the family on a connected interface other than
    // `tunnelInterface`; nothing when the machine has none.
    std::optional<DefaultRoute> defaultRoute(bool v6, const std::string &tunnelInterface) const;
    // Installs the plan, first removing what an earlier run left; on failure nothing of it
    // stays behind. Throws std::system_error (Windows refused) or std::invalid_argument (a
    // bad plan).
    void apply(const TunRoutePlan &plan);
    // Removes what apply added and what the record of a crashed run lists; idempotent,
    // problems are logged.
    void remove(const TunRoutePlan &plan) noexcept;
    // False once the adapter, or with `routed` one of the routes through it, is gone; true
    // when it cannot tell.
    bool intact(const TunRoutePlan &plan, bool routed) const noexcept;

    // Where the record of routes outside the adapter is kept for this interface name.
    std::filesystem::path recordFile(const std::string &interfaceName) const;

private:
    struct AddedRoute {
        MIB_IPFORWARD_ROW2 row;
        bool outside;  // through the machine's own way out, not the adapter
    };

    NET_LUID interfaceLuid(const std::string &name) const;
    void addRoute(const TunRoutePlan &plan, const NET_LUID &luid, const IpPrefix &destination, const SOCKADDR_INET &nextHop, bool outside);
    std::string readRecord(const TunRoutePlan &plan) const;
    void writeRecord(const TunRoutePlan &plan, const std::vector<MIB_IPFORWARD_ROW2> &rows) const;
    void setAdapterDns(const NET_LUID &luid, bool v6, const std::wstring &servers);
    void addDnsFilters(const TunRoutePlan &plan, const NET_LUID &tunnel, const std::vector<IpPrefix> &excludeV6);
    void closeFilters() noexcept;

    WindowsNetCalls calls_;
    std::filesystem::path recordDirectory_;
    std::wstring program_;
    // The stack's peer addresses on the adapter's subnets: the adapter's DNS servers while
    // routed, so that Windows asks the core (which answers through hijack-dns).
    std::optional<IpPrefix> dnsServer4_, dnsServer6_;
    std::vector<AddedRoute> added_;
    std::optional<NET_LUID> dnsSetOn_;
    bool dnsSetV6_ = false;
    HANDLE engine_ = nullptr;
};

}  // namespace nimbra::ostrel
