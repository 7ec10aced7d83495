#pragma once

#include <atomic>
#include <cstdint>
#include <system_error>

#ifdef __linux__
#include <sys/socket.h>
#endif
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

namespace nimbra::ostrel {

// While the TUN routes the whole machine, the core's own sockets carry this firewall mark,
// which an ip rule sends around the tunnel, so they never loop back into it. 0: no mark.
inline std::atomic<std::uint32_t> &outboundMark() {
    static std::atomic<std::uint32_t> mark{0};
    return mark;
}

// Sets the mark where the core may not set it itself: the privileged TUN helper does it
// for a core without CAP_NET_ADMIN.
class OutboundMarker {
public:
    virtual ~OutboundMarker() = default;
    // Throws std::system_error when the socket could not be marked.
    virtual void mark(int fd) = 0;
};

inline std::atomic<OutboundMarker *> &outboundMarker() {
    static std::atomic<OutboundMarker *> marker{nullptr};
    return marker;
}

#ifdef _WIN32
// Windows has no marks: while the TUN routes the whole machine, the core's own sockets are
// bound to the interface of the machine's default route from before the tunnel, where the
// tunnel's more specific routes do not apply. An index of 0: the family has no way around
// the tunnel.
struct OutboundInterfaces {
    std::atomic<bool> active{false};
    std::atomic<std::uint32_t> v4{0};
    std::atomic<std::uint32_t> v6{0};
};

inline OutboundInterfaces &outboundInterfaces() {
    static OutboundInterfaces interfaces;
    return interfaces;
}

inline void setOutboundInterfaces(std::uint32_t v4Index, std::uint32_t v6Index) {
    OutboundInterfaces &interfaces = outboundInterfaces();
    interfaces.v4 = v4Index;
    interfaces.v6 = v6Index;
    interfaces.active = true;
}

inline void clearOutboundInterfaces() {
    OutboundInterfaces &interfaces = outboundInterfaces();
    interfaces.active = false;
    interfaces.v4 = 0;
    interfaces.v6 = 0;
}

// IP_UNICAST_IF takes the index in network byte order, IPV6_UNICAST_IF in host order.
inline void bindToOutboundInterface(SOCKET handle, std::uint32_t v4Index, std::uint32_t v6Index) {
    WSAPROTOCOL_INFOW info{};
    int size = sizeof info;
    if (::getsockopt(handle, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char *>(&info), &size) != 0) {
        throw std::system_error(::WSAGetLastError(), std::system_category(), "cannot tell the family of the core's socket");
    }
    const bool v6 = info.iAddressFamily == AF_INET6;
    const std::uint32_t index = v6 ? v6Index : v4Index;
    if (index == 0) {
        throw std::system_error(std::make_error_code(std::errc::network_unreachable),
                                v6 ? "no IPv6 route around the tunnel" : "no IPv4 route around the tunnel");
    }
    if (v6 && v4Index != 0) {
        // A dual-stack socket sends IPv4 too, which only the IPv4 option steers; an
        // IPv6-only socket may refuse it and needs none.
        const DWORD v4Value = ::htonl(v4Index);
        ::setsockopt(handle, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char *>(&v4Value), sizeof v4Value);
    }
    const DWORD value = v6 ? index : ::htonl(index);
    if (::setsockopt(handle, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_IF : IP_UNICAST_IF, reinterpret_cast<const char *>(&value),
                     sizeof value) != 0) {
        throw std::system_error(::WSAGetLastError(), std::system_category(), "cannot bind the core's socket to its interface");
    }
}
#endif

// Marks a freshly opened socket (before it connects or sends). Throws std::system_error
// when the mark is set and cannot be applied: an unmarked socket would enter the tunnel.
template <typename Socket>
void markOutbound(Socket &socket) {
#ifdef __linux__
    const std::uint32_t mark = outboundMark().load();
    if (mark == 0) return;
    if (OutboundMarker *marker = outboundMarker().load()) {
        marker->mark(socket.native_handle());
        return;
    }
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot mark the core's socket");
    }
#elif defined(_WIN32)
    // Windows: bound to the interface around the tunnel instead.
    OutboundInterfaces &interfaces = outboundInterfaces();
    if (!interfaces.active.load()) return;
    bindToOutboundInterface(socket.native_handle(), interfaces.v4.load(), interfaces.v6.load());
#else
    (void)socket;
#endif
}

}  // namespace nimbra::ostrel
