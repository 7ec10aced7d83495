#include "tun_device_linux.h"

#include <asio/posix/stream_descriptor.hpp>

#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

namespace nimbra::ostrel {

namespace {

// The virtio-net header in front of each packet (flags, gso_type, hdr_len, gso_size,
// csum_start, csum_offset); linux/virtio_net.h itself does not compile as C++.
constexpr std::size_t kVirtioHeaderSize = 10;
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
static_assert(kVirtioHeaderSize == std::tuple_size_v<decltype(PacketOffload::header)>);

class LinuxTunDevice final : public TunDevice {
public:
    LinuxTunDevice(asio::io_context &io, int fd, std::string name) : descriptor_(io, fd), name_(std::move(name)) {
        ifreq request{};
        headered_ = ::ioctl(fd, TUNGETIFF, &request) == 0 && (request.ifr_flags & IFF_VNET_HDR) != 0;
        if (headered_) {
            int size = kVirtioHeaderSize;
            ::ioctl(fd, TUNSETVNETHDRSZ, &size);
            // Whole TCP runs of up to 64 KiB per read and write instead of one MTU-sized
            // segment each: the NAT only readdresses them, and the kernel's stacks on both
            // sides take them as they are. Not UDP's: the stack takes each UDP packet for
            // one datagram. Without it (an old kernel) packets come one by one as before,
            // still behind a header.
            ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN);
        }
    }
    ~LinuxTunDevice() override { close(); }

    const std::string &name() const override { return name_; }

    awaitable<std::size_t> readPacket(asio::mutable_buffer buffer) override {
        PacketOffload ignored;
        co_return co_await readOffloaded(buffer, ignored);
    }

    awaitable<void> writePacket(asio::const_buffer packet) override { co_await writeOffloaded(packet, PacketOffload{}); }

    awaitable<std::size_t> readOffloaded(asio::mutable_buffer buffer, PacketOffload &offload) override {
        offload = {};
        // A TUN read returns exactly one packet.
        if (!headered_) co_return co_await descriptor_.async_read_some(buffer, useAwaitable);
        while (true) {
            const std::array<asio::mutable_buffer, 2> parts{asio::buffer(offload.header), buffer};
            const std::size_t size = co_await descriptor_.async_read_some(parts, useAwaitable);
            if (size < offload.header.size()) continue;
            offload.partialChecksum = (offload.header[0] & kNeedsChecksum) != 0;
            co_return size - offload.header.size();
        }
    }

    awaitable<void> writeOffloaded(asio::const_buffer packet, const PacketOffload &offload) override {
        asio::error_code error = writeNow(packet, offload);
        if (error == asio::error::would_block) {
            co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_write, noThrow);
            error = writeNow(packet, offload);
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
    asio::error_code writeNow(asio::const_buffer packet, const PacketOffload &offload) {
        asio::error_code error;
        if (headered_) {
            descriptor_.write_some(std::array<asio::const_buffer, 2>{asio::buffer(offload.header), packet}, error);
        } else {
            descriptor_.write_some(packet, error);
        }
        return error;
    }

    asio::posix::stream_descriptor descriptor_;
    std::string name_;
    // Made with IFF_VNET_HDR: every packet travels behind a virtio-net header.
    bool headered_ = false;
};

}  // namespace

std::unique_ptr<TunDevice> tunDeviceFromFd(asio::io_context &io, int fd, std::string name) {
    return std::make_unique<LinuxTunDevice>(io, fd, std::move(name));
}

std::unique_ptr<TunDevice> openTunDevice(asio::io_context &io, const std::string &name) {
    return tunDeviceFromFd(io, createTunDeviceFd(name), name);
}

}  // namespace nimbra::ostrel
