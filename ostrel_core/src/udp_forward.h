#pragma once

#include "packet_conn.h"
#include "tcp_forward.h"
#include "tun_nat.h"

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

namespace nimbra::ostrel {

inline constexpr auto kUdpIdleTimeout = std::chrono::minutes(5);

// The UDP flows of the TUN: each (source, destination) pair is routed once by the rules on
// its first datagram (sniffing QUIC and DNS from it), then carried by the chosen
// outbound's packet connection, or answered by the DNS when "hijack-dns" caught it.
class UdpForwarder : public std::enable_shared_from_this<UdpForwarder> {
public:
    // Sends a datagram back to the program of a flow.
    using Reply = std::function<awaitable<void>(const FlowKey &, std::span<const std::uint8_t>)>;

    UdpForwarder(asio::io_context &io, std::shared_ptr<ForwardContext> context, std::string inbound, Reply reply);

    void datagram(const FlowKey &flow, std::vector<std::uint8_t> payload);
    std::size_t flows() const { return sessions_.size(); }

private:
    struct Session;
    awaitable<void> open(std::shared_ptr<Session> session);
    awaitable<void> receiveLoop(std::shared_ptr<Session> session);
    awaitable<void> answerDns(std::shared_ptr<Session> session, std::vector<std::uint8_t> query);
    void end(const std::shared_ptr<Session> &session);
    void sweep();

    asio::io_context &io_;
    std::shared_ptr<ForwardContext> context_;
    std::string inbound_;
    Reply reply_;
    std::unordered_map<FlowKey, std::shared_ptr<Session>, FlowKeyHash> sessions_;
    std::uint64_t nextId_ = 1;
};

}  // namespace nimbra::ostrel
