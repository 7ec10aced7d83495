#pragma once

#include "packet.h"
#include "stop_signal.h"
#include "tun_device.h"
#include "tun_nat.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nimbra::ostrel {

// The TUN's own addresses: the device holds `gateway`; `nat` is the peer on the same
// small subnet from which NAT'd connections seem to come.
struct TunAddresses {
    asio::ip::address_v4 gateway4;
    asio::ip::address_v4 nat4;
    std::optional<asio::ip::address_v6> gateway6;
    std::optional<asio::ip::address_v6> nat6;
};

// The "system" stack: TCP segments from programs are rewritten so that the kernel's own
// TCP stack terminates each connection at a listener of the core (and the answers are
// rewritten back), so TCP runs at kernel speed with no stack of ours; UDP datagrams go to
// the UDP handler and their answers are built here; ICMP echo requests are answered at
// once, since no outbound carries ICMP.
class TunStack : public std::enable_shared_from_this<TunStack> {
public:
    struct Handlers {
        // A connection the kernel accepted, with the flow the program opened.
        std::function<awaitable<void>(tcp::socket, FlowKey)> tcp;
        // A datagram a program sent; answers go back through sendUdp.
        std::function<void(const FlowKey &, std::vector<std::uint8_t>)> udp;
        // The device failed while running: the tunnel is gone.
        std::function<void(const std::string &)> deviceLost;
    };

    // `stop` is shared: the stack's coroutines may end after the configuration that owns it.
    TunStack(asio::io_context &io, std::unique_ptr<TunDevice> device, TunAddresses addresses, Handlers handlers,
             std::shared_ptr<StopSignal> stop);

    // Opens the listeners (the device's addresses must be set) and starts reading packets.
    // Throws std::runtime_error.
    void start();
    // A datagram to a program, from the address and port it had sent to.
    awaitable<void> sendUdp(const FlowKey &flow, std::span<const std::uint8_t> payload);

    // Closes the listeners and the device (which takes the interface with it).
    void close();
    std::size_t natSize() const { return nat_.size(); }

private:
    awaitable<void> readLoop();
    awaitable<void> acceptLoop(tcp::acceptor &acceptor);
    awaitable<void> expireLoop();
    // Readdresses one TCP packet for the NAT and writes it back with what the device said of it.
    awaitable<void> handleTcp(PacketView &packet, const PacketOffload &offload);

    asio::io_context &io_;
    std::unique_ptr<TunDevice> device_;
    TunAddresses addresses_;
    Handlers handlers_;
    std::shared_ptr<StopSignal> stopSignal_;
    StopSignal &stop_;
    tcp::acceptor listener4_;
    tcp::acceptor listener6_;
    std::uint16_t port4_ = 0;
    std::uint16_t port6_ = 0;
    TcpNatTable nat_;
    std::vector<StopSignal::Registration> registrations_;
};

}  // namespace nimbra::ostrel
