/*
 * Turns a TUN device into a NAT front for the kernel's own TCP stack. start opens a listener on an
 * OS-chosen port for each gateway address, then spawns coroutines that read packets, accept
 * connections and expire NAT entries; all of them share the TcpNatTable and the stop signal. A
 * program's TCP segment is readdressed to come from the nat address, on a port the table assigns,
 * and to go to the gateway listener; the kernel's answers from that listener are mapped back
 * through the same port. UDP payloads go to the udp handler, and sendUdp builds their answers.
 */
#include "tun_stack.h"

#include "log.h"

namespace nimbra::ostrel {

namespace {

// Longer than the relay's own idle limit, so a live connection never loses its flow.
constexpr auto kNatIdle = std::chrono::minutes(10);
// How often expire runs; each run passes kNatIdle as the idle limit.
constexpr auto kNatSweep = std::chrono::seconds(30);
// The largest IPv6 packet short of a jumbogram: its 16-bit length leaves out the 40-byte
// header, and with the offloads the kernel's TCP packets come close to it.
constexpr std::size_t kMaxPacket = 65535 + 40;

}  // namespace

// stop_ binds to *stopSignal_, which only works because stopSignal_ is declared before stop_ and
// so is initialised first.
TunStack::TunStack(asio::io_context &io, std::unique_ptr<TunDevice> device, TunAddresses addresses, Handlers handlers,
                   std::shared_ptr<StopSignal> stop)
    : io_(io), device_(std::move(device)), addresses_(addresses), handlers_(std::move(handlers)), stopSignal_(std::move(stop)),
      stop_(*stopSignal_),
      listener4_(io), listener6_(io) {}

void TunStack::start() {
    // Port 0 lets the OS pick a free port, which is read back because handleTcp writes it into
    // every rewritten packet as the destination.
    auto listen = [](tcp::acceptor &acceptor, const asio::ip::address &address) -> std::uint16_t {
        if (const asio::error_code error = listenOn(acceptor, tcp::endpoint(address, 0), false)) {
            throw std::runtime_error("tun: cannot listen on " + address.to_string() + ": " + error.message());
        }
        return acceptor.local_endpoint().port();
    };
    port4_ = listen(listener4_, addresses_.gateway4);
    if (addresses_.gateway6) port6_ = listen(listener6_, *addresses_.gateway6);
    // Kept in registrations_ so the callback stays registered while the stack lives; closing the
    // acceptors on stop cancels their pending accepts.
    registrations_.push_back(stop_.onStop([this] { close(); }));
    // Each coroutine holds a shared_ptr so the stack outlives every loop, which means start may
    // only be called on a stack already owned by a shared_ptr.
    auto self = shared_from_this();
    asio::co_spawn(io_, [self] { return self->readLoop(); }, asio::detached);
    asio::co_spawn(io_, [self] { return self->acceptLoop(self->listener4_); }, asio::detached);
    if (addresses_.gateway6) asio::co_spawn(io_, [self] { return self->acceptLoop(self->listener6_); }, asio::detached);
    asio::co_spawn(io_, [self] { return self->expireLoop(); }, asio::detached);
}

void TunStack::close() {
    asio::error_code ignored;
    listener4_.close(ignored);
    listener6_.close(ignored);
    device_->close();
}

awaitable<void> TunStack::readLoop() {
    auto self = shared_from_this();
    // Sized so one offloaded read can hold the largest packet.
    std::vector<std::uint8_t> buffer(kMaxPacket);
    PacketOffload offload;
    while (!stop_.stopped()) {
        std::size_t size = 0;
        try {
            size = co_await device_->readOffloaded(asio::buffer(buffer), offload);
        } catch (const std::system_error &error) {
            // After a stop the read error is the expected result of close, so deviceLost is not
            // reported.
            if (stop_.stopped()) break;
            if (handlers_.deviceLost) handlers_.deviceLost(std::string("reading from ") + device_->name() + " failed: " + error.what());
            break;
        }
        auto packet = parsePacket(std::span<std::uint8_t>(buffer.data(), size));
        if (!packet) continue;
        // Fragments lack a full header to rewrite or deliver, so they skip both branches; apart
        // from echo requests, nothing else gets an answer.
        if (packet->protocol == ipproto::tcp && !packet->fragment) {
            // Awaited inline, so TCP segments are written back in the order they were read.
            co_await handleTcp(*packet, offload);
        } else if (packet->protocol == ipproto::udp && !packet->fragment) {
            if (handlers_.udp) {
                handlers_.udp(FlowKey{packet->source, packet->sourcePort, packet->destination, packet->destinationPort},
                              std::vector<std::uint8_t>(packet->payload.begin(), packet->payload.end()));
            }
        } else if (packet->echoRequest) {
            if (auto reply = buildEchoReply(*packet)) co_await device_->writePacket(asio::buffer(*reply));
        }
    }
}

awaitable<void> TunStack::handleTcp(PacketView &packet, const PacketOffload &offload) {
    const auto now = TcpNatTable::Clock::now();
    const bool v4 = packet.version == 4;
    const asio::ip::address gateway = v4 ? asio::ip::address(addresses_.gateway4) : asio::ip::address(*addresses_.gateway6);
    const std::uint16_t listenerPort = v4 ? port4_ : port6_;
    if (!v4 && !addresses_.gateway6) co_return;
    // Only the kernel's listener sends from gateway:listenerPort, so this identifies answers
    // rather than program traffic.
    if (packet.source == gateway && packet.sourcePort == listenerPort) {
        // The kernel's answer on a NAT'd connection: back to the program, as if from where
        // it connected to.
        const FlowKey *flow = nat_.flowFor(packet.destinationPort, now);
        if (!flow) co_return;
        const FlowKey original = *flow;
        if (rewriteEndpoints(packet, original.destination, original.destinationPort, original.source, original.sourcePort,
                             offload.partialChecksum)) {
            co_await device_->writeOffloaded(asio::buffer(packet.bytes.data(), packet.bytes.size()), offload);
        }
        co_return;
    }
    const FlowKey flow{packet.source, packet.sourcePort, packet.destination, packet.destinationPort};
    // A SYN without ACK starts a connection; portFor gets this to tell a new flow from a stray
    // segment.
    const bool opening = packet.hasTcpFlag(tcpflag::syn) && !packet.hasTcpFlag(tcpflag::ack);
    const auto port = nat_.portFor(flow, opening, now);
    if (!port) {
        // A segment of a connection this run never saw (from before a restart, say): the
        // program is told at once instead of retrying into nothing.
        if (auto reset = buildTcpReset(packet)) co_await device_->writePacket(asio::buffer(*reset));
        co_return;
    }
    const asio::ip::address nat = v4 ? asio::ip::address(addresses_.nat4) : asio::ip::address(*addresses_.nat6);
    // When rewriteEndpoints returns false the packet is not written.
    if (rewriteEndpoints(packet, nat, *port, gateway, listenerPort, offload.partialChecksum)) {
        co_await device_->writeOffloaded(asio::buffer(packet.bytes.data(), packet.bytes.size()), offload);
    }
}

awaitable<void> TunStack::acceptLoop(tcp::acceptor &acceptor) {
    auto self = shared_from_this();
    while (!stop_.stopped()) {
        // noThrow returns errors as values, so a failed accept does not end the loop.
        auto [error, socket] = co_await acceptor.async_accept(noThrow);
        if (stop_.stopped()) break;
        if (error) {
            logError("tun: accept failed: " + error.message());
            // The pause keeps a repeating accept error from spinning, and the stop registration
            // cancels it so shutdown does not wait.
            asio::steady_timer pause(io_, 100ms);
            auto cancel = stop_.onStop([&pause] { pause.cancel(); });
            co_await pause.async_wait(noThrow);
            continue;
        }
        asio::error_code peerError;
        const auto peer = socket.remote_endpoint(peerError);
        // The peer port is the NAT port handleTcp wrote as source, so it is the key to the table.
        const FlowKey *flow = peerError ? nullptr : nat_.flowFor(peer.port(), TcpNatTable::Clock::now());
        if (!flow) continue;  // not one of ours; closing it is the answer
        asio::co_spawn(io_, handlers_.tcp(std::move(socket), *flow), asio::detached);
    }
}

awaitable<void> TunStack::expireLoop() {
    auto self = shared_from_this();
    asio::steady_timer timer(io_);
    // Cancelling on stop wakes the wait, after which the loop condition ends it.
    auto cancel = stop_.onStop([&timer] { timer.cancel(); });
    while (!stop_.stopped()) {
        timer.expires_after(kNatSweep);
        co_await timer.async_wait(noThrow);
        nat_.expire(TcpNatTable::Clock::now(), kNatIdle);
    }
}

// The flow is the program's outgoing one, so the reply swaps it: from flow.destination to
// flow.source.
awaitable<void> TunStack::sendUdp(const FlowKey &flow, std::span<const std::uint8_t> payload) {
    if (stop_.stopped()) co_return;
    std::vector<std::uint8_t> packet;
    try {
        packet = buildUdpPacket(flow.destination, flow.destinationPort, flow.source, flow.sourcePort, payload);
    } catch (const std::invalid_argument &) {
        co_return;  // too large for one packet, or of the other IP version
    }
    co_await device_->writePacket(asio::buffer(packet));
}

}  // namespace nimbra::ostrel
