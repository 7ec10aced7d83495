#pragma once

#include <atomic>
#include <cstdint>

#ifdef __linux__
#include <sys/socket.h>
#endif

namespace nimbra::ostrel {

// While the TUN routes the whole machine, the core's own sockets carry this firewall mark,
// which an ip rule sends around the tunnel, so they never loop back into it. 0: no mark.
inline std::atomic<std::uint32_t> &outboundMark() {
    static std::atomic<std::uint32_t> mark{0};
    return mark;
}

// Marks a freshly opened socket (before it connects or sends). Throws std::system_error
// when the mark is set and cannot be applied: an unmarked socket would enter the tunnel.
template <typename Socket>
void markOutbound(Socket &socket) {
#ifdef __linux__
    const std::uint32_t mark = outboundMark().load();
    if (mark == 0) return;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot mark the core's socket");
    }
#else
    (void)socket;
#endif
}

}  // namespace nimbra::ostrel
