#include "tun_system.h"

#include "socket_mark.h"
#include "tun_helper_client.h"
#include "tun_routes_linux.h"

namespace nimbra::ostrel {

namespace {

// The core administers the network itself: run as root, or with CAP_NET_ADMIN.
class KernelTunSystem final : public TunSystem {
public:
    std::unique_ptr<TunDevice> openDevice(asio::io_context &io, const std::string &name) override {
        return openTunDevice(io, name);
    }
    void configureInterface(const std::string &name, const std::vector<IpPrefix> &addresses, std::uint32_t mtu) override {
        configureTunInterface(name, addresses, mtu);
    }
    void applyRoutes(const TunRoutePlan &plan) override { ostrel::applyRoutes(plan); }
    void removeRoutes(const TunRoutePlan &plan) noexcept override { ostrel::removeRoutes(plan); }
    bool intact(const TunRoutePlan &plan, bool routed) override { return tunRoutesIntact(plan, routed); }
    void bypassTunnel(const TunRoutePlan &plan, bool on) override { outboundMark() = on ? plan.fwmark : 0; }
};

}  // namespace

std::unique_ptr<TunSystem> makeTunSystem() {
    if (mayAdministerNetwork()) return std::make_unique<KernelTunSystem>();
    if (auto helper = findTunHelper()) return makeHelperTunSystem(std::move(*helper));
    // Without a helper the kernel refuses the device, and the start says what is missing.
    return std::make_unique<KernelTunSystem>();
}

}  // namespace nimbra::ostrel
