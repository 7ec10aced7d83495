#include "tun_system.h"

#include "log.h"
#include "socket_mark.h"
#include "tun_routes_windows.h"

#include <stdexcept>

namespace nimbra::ostrel {

namespace {

std::wstring moduleFile(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot find this program's file");
        if (size < buffer.size()) return buffer.substr(0, size);
        buffer.resize(buffer.size() * 2);
    }
}

// The folder of the core's own DLL: whoever may write there may replace the core anyway,
// so the record of routes to remove kept there can only name what the core itself added.
std::filesystem::path coreFolder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&coreFolder), &self)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot find the core's folder");
    }
    return std::filesystem::path(moduleFile(self)).parent_path();
}

// Wintun for the adapter, the IP helper API for its addresses and routes, the filtering
// platform for strict_route. Needs an administrator, as Wintun does.
class WintunTunSystem final : public TunSystem {
public:
    WintunTunSystem() : routes_(WindowsNetCalls::system(), coreFolder(), moduleFile(nullptr)) {}
    ~WintunTunSystem() override { clearOutboundInterfaces(); }

    std::unique_ptr<TunDevice> openDevice(asio::io_context &io, const std::string &name) override { return openTunDevice(io, name); }
    void configureInterface(const std::string &name, const std::vector<IpPrefix> &addresses, std::uint32_t mtu) override {
        routes_.configureInterface(name, addresses, mtu);
    }
    void applyRoutes(const TunRoutePlan &plan) override { routes_.apply(plan); }
    void removeRoutes(const TunRoutePlan &plan) noexcept override { routes_.remove(plan); }
    bool intact(const TunRoutePlan &plan, bool routed) override { return routes_.intact(plan, routed); }

    // The interfaces are found before the routes go in (the adapter's are skipped anyway),
    // and each of the core's sockets is bound to its family's (socket_mark.h).
    void bypassTunnel(const TunRoutePlan &plan, bool on) override {
        if (!on) {
            clearOutboundInterfaces();
            return;
        }
        const auto v4 = routes_.defaultRoute(false, plan.interfaceName);
        const auto v6 = routes_.defaultRoute(true, plan.interfaceName);
        if (!v4 && !v6) throw std::runtime_error("the machine has no default route to leave the tunnel by");
        setOutboundInterfaces(v4 ? v4->index : 0, v6 ? v6->index : 0);
        logInfo("tun: the core's own connections leave by interface " + (v4 ? std::to_string(v4->index) : std::string("(none)")) +
                " for IPv4 and " + (v6 ? std::to_string(v6->index) : std::string("(none)")) + " for IPv6");
    }

private:
    WindowsTunRoutes routes_;
};

}  // namespace

std::unique_ptr<TunSystem> makeTunSystem() { return std::make_unique<WintunTunSystem>(); }

}  // namespace nimbra::ostrel
