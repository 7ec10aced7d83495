// wintun_bridge DEVICE: the Linux end of the stand-in wintun.dll's wire. Creates the TUN
// device DEVICE, listens on 127.0.0.1 and prints "wintun bridge: DEVICE port N" once
// ready; then copies packets between the device and the connected stand-in, each framed
// by its length in 2 bytes, big-endian. One stand-in at a time, each new connection
// taking over; packets read while none is connected are dropped, as on an unplugged wire.
// Ends on SIGTERM or SIGINT. The kernel of the namespace then plays the Windows kernel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

int fail(const std::string &what) {
    std::fprintf(stderr, "wintun bridge: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

bool writeAll(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Collects the stand-in's byte stream and yields whole frames.
class FrameReader {
public:
    // False when the peer closed or failed.
    bool fill(int fd) {
        std::uint8_t chunk[65536];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) return true;
        if (got <= 0) return false;
        buffer_.insert(buffer_.end(), chunk, chunk + got);
        return true;
    }
    // The next complete packet, or false.
    bool next(std::vector<std::uint8_t> &packet) {
        if (buffer_.size() < 2) return false;
        const std::size_t size = (std::size_t(buffer_[0]) << 8) | buffer_[1];
        if (buffer_.size() < 2 + size) return false;
        packet.assign(buffer_.begin() + 2, buffer_.begin() + 2 + static_cast<std::ptrdiff_t>(size));
        buffer_.erase(buffer_.begin(), buffer_.begin() + 2 + static_cast<std::ptrdiff_t>(size));
        return true;
    }
    void clear() { buffer_.clear(); }

private:
    std::vector<std::uint8_t> buffer_;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 || std::strlen(argv[1]) >= IFNAMSIZ) {
        std::fprintf(stderr, "usage: wintun_bridge DEVICE\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = [](int) { stopping = 1; };
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) return fail("cannot open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, argv[1], IFNAMSIZ - 1);
    if (::ioctl(tun, TUNSETIFF, &request) < 0) return fail(std::string("cannot create ") + argv[1]);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return fail("cannot listen on 127.0.0.1");
    }
    std::printf("wintun bridge: %s port %u\n", argv[1], unsigned(ntohs(address.sin_port)));
    std::fflush(stdout);

    int peer = -1;
    FrameReader frames;
    std::vector<std::uint8_t> packet;
    std::uint8_t buffer[65536];
    while (!stopping) {
        pollfd fds[3] = {{tun, POLLIN, 0}, {listener, POLLIN, 0}, {peer, POLLIN, 0}};
        if (::poll(fds, peer >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return fail("poll");
        }
        if (fds[1].revents & POLLIN) {
            const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                if (peer >= 0) ::close(peer);
                peer = accepted;
                frames.clear();
                const int on = 1;
                ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                continue;
            }
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t size = ::read(tun, buffer, sizeof buffer);
            if (size > 0 && peer >= 0) {
                const std::uint8_t header[2] = {std::uint8_t(size >> 8), std::uint8_t(size & 0xff)};
                if (!writeAll(peer, header, 2) || !writeAll(peer, buffer, static_cast<std::size_t>(size))) {
                    ::close(peer);
                    peer = -1;
                }
            }
        }
        if (peer >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!frames.fill(peer)) {
                ::close(peer);
                peer = -1;
                continue;
            }
            // The kernel refuses a malformed packet with EINVAL; like a wire, the bridge goes on.
            while (frames.next(packet)) (void)!::write(tun, packet.data(), packet.size());
        }
    }
    return 0;
}
