#include "helper_privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace nimbra::ostrel::tunhelper {

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr std::uint32_t kNetAdminBit = 1u << CAP_NET_ADMIN;  // CAP_NET_ADMIN is 12: the first word

struct Capabilities {
    __user_cap_data_struct words[_LINUX_CAPABILITY_U32S_3] = {};
};

bool readCapabilities(Capabilities &out) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, out.words) == 0;
}

bool writeCapabilities(const Capabilities &capabilities) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, capabilities.words) == 0;
}

bool isSeqpacketUnixSocket(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    int domain = 0, type = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return false;
    size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return false;
    return domain == AF_UNIX && type == SOCK_SEQPACKET;
}

}  // namespace

int findChannel() {
    if (isSeqpacketUnixSocket(3)) return 3;
    if (isSeqpacketUnixSocket(STDIN_FILENO)) return STDIN_FILENO;
    return -1;
}

int isolateDescriptors(int channel) {
    if (channel != 3 && ::dup2(channel, 3) < 0) return -1;
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return -1;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fd != null && ::dup2(null, fd) < 0) return -1;
    }
    // Anything else a careless starter left open is no business of ours (this also closes
    // the spare /dev/null).
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    return 3;
}

Privileges keepOnlyNetworkAdministration() {
    // Nothing it could ever execute gains privileges, and it never executes anything.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Privileges::Failed;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (::getuid() == 0 || ::geteuid() == 0 || ::getgid() == 0 || ::getegid() == 0) {
        // Started as root (pkexec): shrink the bounding set, then become nobody, keeping
        // only the permitted capabilities across the change of user.
        for (int capability = 0; capability < 64; ++capability) {
            if (capability == CAP_NET_ADMIN) continue;
            if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == 0) continue;
            if (errno == EINVAL) break;  // past the kernel's last capability
            return Privileges::Failed;
        }
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return Privileges::Failed;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            return Privileges::Failed;
        ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    }
    Capabilities current;
    if (!readCapabilities(current)) return Privileges::Failed;
    const bool held = current.words[0].permitted & kNetAdminBit;
    Capabilities kept;
    kept.words[0].effective = kept.words[0].permitted = held ? kNetAdminBit : 0;
    if (!writeCapabilities(kept)) return Privileges::Failed;
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Check rather than trust: anything beyond CAP_NET_ADMIN still held means no service.
    Capabilities after;
    if (!readCapabilities(after)) return Privileges::Failed;
    for (int word = 0; word < _LINUX_CAPABILITY_U32S_3; ++word) {
        const std::uint32_t allowed = word == 0 ? kNetAdminBit : 0;
        if ((after.words[word].permitted | after.words[word].effective | after.words[word].inheritable) & ~allowed) return Privileges::Failed;
    }
    return held && (after.words[0].effective & kNetAdminBit) ? Privileges::NetworkAdministration : Privileges::None;
}

}  // namespace nimbra::ostrel::tunhelper
