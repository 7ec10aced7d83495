#pragma once

#include "ip_prefix.h"
#include "tun_device.h"
#include "tun_route_plan.h"

#include <memory>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// What the TUN inbound needs from the operating system: the device, its addresses, the
// routes that send the machine's traffic into it, and the core's own sockets kept out of
// it. One implementation per way of getting those rights.
class TunSystem {
public:
    virtual ~TunSystem() = default;

    // Creates the named device; throws TunUnavailable.
    virtual std::unique_ptr<TunDevice> openDevice(asio::io_context &io, const std::string &name) = 0;
    // Brings the device up with its MTU and addresses. Throws std::runtime_error.
    virtual void configureInterface(const std::string &name, const std::vector<IpPrefix> &addresses, std::uint32_t mtu) = 0;
    // Installs the plan, first removing whatever an earlier run left; on failure nothing of
    // it stays behind. Throws std::runtime_error.
    virtual void applyRoutes(const TunRoutePlan &plan) = 0;
    // Removes everything a plan of this shape installs, also what a crashed run left;
    // idempotent, problems are logged.
    virtual void removeRoutes(const TunRoutePlan &plan) noexcept = 0;
    // False once the device, or with `routed` the installed routes, were removed by another
    // program; true when it cannot tell (no reason to cut the user off).
    virtual bool intact(const TunRoutePlan &plan, bool routed) = 0;
    // While on, the core's own outbound sockets leave around the tunnel.
    virtual void bypassTunnel(const TunRoutePlan &plan, bool on) = 0;
};

// The platform's way: on Linux the core itself when it may administer the network,
// otherwise the privileged helper beside it; on Windows Wintun and the IP helper API.
std::unique_ptr<TunSystem> makeTunSystem();

}  // namespace nimbra::ostrel
