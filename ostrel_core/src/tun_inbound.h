#pragma once

#include "tcp_forward.h"
#include "tun_stack.h"
#include "tun_system.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::ostrel {

class UdpForwarder;

// The "tun" inbound: a TUN device with its addresses, the system stack behind it, and with
// "auto_route" the routes that send the machine's traffic into it. Starting proves the
// capture path with a connection of its own before it reports success; while running, a
// device or routes that vanish end the tunnel through `lost`.
class TunInbound : public std::enable_shared_from_this<TunInbound> {
public:
    // Throws std::runtime_error for options it cannot serve. Without `system`, the
    // platform's (makeTunSystem).
    TunInbound(asio::io_context &io, const json &config, std::shared_ptr<ForwardContext> context,
               std::function<void(const std::string &)> lost, std::unique_ptr<TunSystem> system = nullptr);
    ~TunInbound();

    // Creates the device, sets it up, routes and proves it. Throws TunUnavailable (no
    // device to be had) or std::runtime_error; nothing of it stays behind then.
    awaitable<void> start();
    // Removes the routes and the device; also done when the configuration stops.
    void stop();

private:
    awaitable<void> serveTcp(tcp::socket socket, FlowKey flow);
    awaitable<bool> proveCapture();
    awaitable<void> watch();

    asio::io_context &io_;
    std::shared_ptr<ForwardContext> context_;
    std::function<void(const std::string &)> lost_;
    std::unique_ptr<TunSystem> system_;
    std::string tag_;
    std::string name_;
    std::uint32_t mtu_ = 1400;
    std::vector<std::string> addresses_;
    bool autoRoute_ = false;
    std::unique_ptr<TunRoutePlan> plan_;
    TunAddresses tunAddresses_;
    std::shared_ptr<TunStack> stack_;
    std::shared_ptr<UdpForwarder> udp_;
    StopSignal::Registration registration_;
    asio::ip::address probeAddress_;
    std::uint16_t probePort_ = 9;
    std::string probeToken_;
    bool routed_ = false;
    bool stopped_ = false;
    std::uint64_t nextId_ = 1;
};

}  // namespace nimbra::ostrel
