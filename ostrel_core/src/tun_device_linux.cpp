#include "tun_device.h"

#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace nimbra::ostrel {

namespace {

class LinuxTunDevice final : public TunDevice {
public:
    LinuxTunDevice(asio::io_context &io, int fd, std::string name) : descriptor_(io, fd), name_(std::move(name)) {}
    ~LinuxTunDevice() override { close(); }

    const std::string &name() const override { return name_; }

    awaitable<std::size_t> readPacket(asio::mutable_buffer buffer) override {
        // A TUN read returns exactly one packet.
        co_return co_await descriptor_.async_read_some(buffer, useAwaitable);
    }

    awaitable<void> writePacket(asio::const_buffer packet) override {
        asio::error_code error;
        descriptor_.write_some(packet, error);
        if (error == asio::error::would_block) {
            co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_write, noThrow);
            descriptor_.write_some(packet, error);
        }
        // EINVAL and the like for a packet the kernel will not take: that packet is lost,
        // as it would be on a wire.
        if (error == asio::error::bad_descriptor) throw std::system_error(error);
    }

    void close() override {
        asio::error_code ignored;
        descriptor_.close(ignored);
    }

private:
    asio::posix::stream_descriptor descriptor_;
    std::string name_;
};

}  // namespace

std::unique_ptr<TunDevice> openTunDevice(asio::io_context &io, const std::string &name) {
    if (name.empty() || name.size() >= IFNAMSIZ) throw TunUnavailable("tun: invalid interface name \"" + name + "\"");
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        throw TunUnavailable("tun: cannot open /dev/net/tun: " + std::string(std::strerror(error)) +
                             (error == EACCES || error == EPERM ? " (needs CAP_NET_ADMIN)" : ""));
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        const int error = errno;
        ::close(fd);
        std::string why = std::strerror(error);
        if (error == EPERM) why += " (creating a TUN device needs CAP_NET_ADMIN)";
        if (error == EBUSY) why += " (another program holds a device of that name)";
        throw TunUnavailable("tun: cannot create " + name + ": " + why);
    }
    return std::make_unique<LinuxTunDevice>(io, fd, name);
}

}  // namespace nimbra::ostrel
