#include "peer_user.h"

#include "proc_net_tcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

namespace nimbra::ostrel {

namespace {

SocketEndpoint endpointOf(const tcp::endpoint &endpoint) {
    const asio::ip::address address = endpoint.address();
    const asio::ip::address_v6 v6 =
        address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()) : address.to_v6();
    return SocketEndpoint{v6.to_bytes(), endpoint.port()};
}

// The owner of the socket whose local end is `local` and remote end `remote`, from one of
// the kernel's tables. Read through a buffer on the stack: the table holds every socket of
// the namespace, and this runs for each connection.
std::optional<std::uint32_t> ownerIn(const char *table, const SocketEndpoint &local, const SocketEndpoint &remote) {
    const int fd = ::open(table, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Only lines that name the peer's port as their local one are worth parsing.
    char portText[8];
    std::snprintf(portText, sizeof portText, ":%04X ", local.port);
    char buffer[32 * 1024];
    std::size_t kept = 0;  // the start of a line that the last read cut off
    std::optional<std::uint32_t> owner;
    while (!owner) {
        const ssize_t got = ::read(fd, buffer + kept, sizeof buffer - kept);
        if (got <= 0) break;
        const std::string_view text(buffer, kept + static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
            const std::string_view line = text.substr(start, end - start);
            if (line.find(portText) == std::string_view::npos) continue;
            const auto entry = parseProcNetTcpLine(line);
            // A connection in TIME_WAIT is the kernel's alone and lists owner 0.
            if (entry && entry->local == local && entry->remote == remote && entry->state != ProcNetTcpEntry::kTimeWait) {
                owner = entry->uid;
                break;
            }
        }
        kept = text.size() - start;
        if (kept == sizeof buffer) kept = 0;  // no line is this long; drop it
        std::memmove(buffer, buffer + start, kept);
    }
    ::close(fd);
    return owner;
}

}  // namespace

PeerCheck checkPeerUser(const tcp::socket &socket) {
    asio::error_code error;
    const tcp::endpoint ours = socket.local_endpoint(error);
    const tcp::endpoint theirs = error ? tcp::endpoint() : socket.remote_endpoint(error);
    if (error) return {false, "its address is unknown (" + error.message() + ")"};
    // The peer's socket is the one whose ends are ours reversed.
    const SocketEndpoint local = endpointOf(theirs), remote = endpointOf(ours);
    std::optional<std::uint32_t> owner = ownerIn("/proc/net/tcp", local, remote);
    if (!owner) owner = ownerIn("/proc/net/tcp6", local, remote);
    if (!owner) return {false, "no owner found"};
    if (*owner != static_cast<std::uint32_t>(::geteuid())) return {false, "uid " + std::to_string(*owner)};
    return {true, {}};
}

}  // namespace nimbra::ostrel
