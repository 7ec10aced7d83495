#pragma once

#include "net.h"

#include <cstddef>
#include <utility>

namespace nimbra::ostrel {

using asio::ip::udp;

// A UDP flow towards any destinations, plain or through a proxy; lives on the I/O thread.
class PacketConn {
public:
    // Holds any datagram that UDP can carry, with room for a proxy's own bytes around it.
    static constexpr std::size_t kMaxDatagram = 65535;

    virtual ~PacketConn() = default;
    // Sends one datagram. Throws DialError when `to` cannot be reached through this flow,
    // std::system_error on socket errors, asio::error::operation_aborted after close().
    virtual awaitable<void> send(const Destination &to, asio::const_buffer payload) = 0;
    // One datagram into `buffer`: its sender (as the proxy reports it) and size. A
    // datagram larger than `buffer` may be cut short or dropped; kMaxDatagram bytes hold
    // any. Throws on errors, asio::error::operation_aborted after close().
    virtual awaitable<std::pair<Destination, std::size_t>> receive(asio::mutable_buffer buffer) = 0;
    // Ends the flow; a pending receive ends with operation_aborted.
    virtual void close() = 0;
};

}  // namespace nimbra::ostrel
