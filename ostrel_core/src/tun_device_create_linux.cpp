#include "tun_device_linux.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace nimbra::ostrel {

int createTunDeviceFd(const std::string &name) {
    if (name.empty() || name.size() >= IFNAMSIZ) throw TunUnavailable("tun: invalid interface name \"" + name + "\"");
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        // EACCES also where the node is root's alone: the helper opens it as the user, as
        // desktops allow (udev makes it 0666).
        throw TunUnavailable("tun: cannot open /dev/net/tun: " + std::string(std::strerror(error)) +
                             (error == EPERM ? " (needs CAP_NET_ADMIN)"
                              : error == EACCES ? " (needs CAP_NET_ADMIN, and the device node open to this user)" : ""));
    }
    ifreq request{};
    // With a virtio-net header on every packet, so that the device can take offloads
    // (the flag exists only at creation; the device turns the offloads on).
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        const int error = errno;
        ::close(fd);
        std::string why = std::strerror(error);
        if (error == EPERM) why += " (creating a TUN device needs CAP_NET_ADMIN)";
        if (error == EBUSY) why += " (another program holds a device of that name)";
        throw TunUnavailable("tun: cannot create " + name + ": " + why);
    }
    return fd;
}

}  // namespace nimbra::ostrel
