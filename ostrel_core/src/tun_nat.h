#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace nimbra::ostrel {

// One TCP flow as the program on this machine sent it into the TUN.
struct FlowKey {
    asio::ip::address source;
    std::uint16_t sourcePort = 0;
    asio::ip::address destination;
    std::uint16_t destinationPort = 0;

    bool operator==(const FlowKey &) const = default;
};

struct FlowKeyHash {
    std::size_t operator()(const FlowKey &key) const;
};

// The NAT of the TUN's TCP: each flow gets a port of its own, the source port under which
// the kernel's stack sees it arrive at the core's listener, so both directions and the
// accepted connection find the flow again. Flows idle for longer than the timeout are
// forgotten (the kernel's own connection has ended or died by then).
class TcpNatTable {
public:
    using Clock = std::chrono::steady_clock;

    explicit TcpNatTable(std::uint16_t firstPort = 10000, std::uint16_t lastPort = 65535);

    // The port of a known flow; with `create` (a SYN) a new port for an unknown one.
    // Nothing when the flow is unknown and not to be created, or every port is taken.
    std::optional<std::uint16_t> portFor(const FlowKey &flow, bool create, Clock::time_point now);
    // The flow behind a port, for the replies and the accepted connection.
    const FlowKey *flowFor(std::uint16_t port, Clock::time_point now);
    // Forgets flows not seen for `idle`.
    void expire(Clock::time_point now, Clock::duration idle);
    std::size_t size() const { return byFlow_.size(); }

private:
    struct Entry {
        FlowKey flow;
        Clock::time_point lastSeen;
        bool used = false;
    };
    std::uint16_t firstPort_;
    std::vector<Entry> ports_;  // by port - firstPort_
    std::unordered_map<FlowKey, std::uint16_t, FlowKeyHash> byFlow_;
    std::size_t next_ = 0;
};

}  // namespace nimbra::ostrel
