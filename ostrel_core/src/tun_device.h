#pragma once

#include "net.h"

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

// A layer-3 virtual interface: whole IP packets in and out, no link header.
class TunDevice {
public:
    virtual ~TunDevice() = default;
    virtual const std::string &name() const = 0;
    // One packet into `buffer`; throws std::system_error when the device is gone.
    virtual awaitable<std::size_t> readPacket(asio::mutable_buffer buffer) = 0;
    // One packet out; a packet the device refuses is dropped, not an error.
    virtual awaitable<void> writePacket(asio::const_buffer packet) = 0;
    virtual void close() = 0;
};

// Creates the named device; throws TunUnavailable.
std::unique_ptr<TunDevice> openTunDevice(asio::io_context &io, const std::string &name);

}  // namespace nimbra::ostrel
