#pragma once

// Linux: a TUN device's descriptor, made by the core itself or handed over by the
// privileged helper, and the device around it.

#include "tun_device.h"

#include <memory>
#include <string>

namespace nimbra::ostrel {

// Creates the named device (IFF_TUN without packet information, with a virtio-net header;
// the descriptor is non-blocking and close-on-exec) and returns its descriptor. Throws
// TunUnavailable.
int createTunDeviceFd(const std::string &name);

// The device around a descriptor of one, which it takes over.
std::unique_ptr<TunDevice> tunDeviceFromFd(asio::io_context &io, int fd, std::string name);

}  // namespace nimbra::ostrel
