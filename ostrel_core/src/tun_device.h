#pragma once

#include "net.h"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace nimbra::ostrel {

// How a start that failed for want of a TUN device begins its error text, so the client
// can tell the user what to do about it.
inline constexpr const char *kTunUnavailable = "tun unavailable: ";

// The TUN device could not be had: no rights to create it, no driver, or the name is
// taken. The start fails with this text and nothing stays half-way.
class TunUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a device with offloads says of a packet besides its bytes. A TCP packet may then
// carry many segments' worth (the kernel cuts it up only where it must), and its checksum
// may be left for the receiver to finish. Handed back with the packet when it is written
// out again, so a packet the stack only readdresses keeps what the kernel said of it.
struct PacketOffload {
    // The transport checksum holds only the pseudo-header's sum (see rewriteEndpoints).
    bool partialChecksum = false;
    // The device's own description of the packet (Linux: its virtio-net header), as read.
    std::array<std::uint8_t, 10> header{};
};

// A layer-3 virtual interface: whole IP packets in and out, no link header.
class TunDevice {
public:
    virtual ~TunDevice() = default;
    virtual const std::string &name() const = 0;
    // One packet into `buffer`; throws std::system_error when the device is gone.
    virtual awaitable<std::size_t> readPacket(asio::mutable_buffer buffer) = 0;
    // One packet out; a packet the device refuses is dropped, not an error.
    virtual awaitable<void> writePacket(asio::const_buffer packet) = 0;
    // The same with the offload description; a device without offloads says nothing.
    virtual awaitable<std::size_t> readOffloaded(asio::mutable_buffer buffer, PacketOffload &offload) {
        offload = {};
        co_return co_await readPacket(buffer);
    }
    virtual awaitable<void> writeOffloaded(asio::const_buffer packet, const PacketOffload &) { co_await writePacket(packet); }
    virtual void close() = 0;
};

// Creates the named device; throws TunUnavailable.
std::unique_ptr<TunDevice> openTunDevice(asio::io_context &io, const std::string &name);

}  // namespace nimbra::ostrel
