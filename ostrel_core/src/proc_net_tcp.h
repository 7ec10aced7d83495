#pragma once

// One line of Linux's /proc/net/tcp or /proc/net/tcp6: a socket's two endpoints, state,
// queues and owner. A pure function of the text, so it can be fuzzed; the command channel
// uses it to tell which user a loopback peer runs as.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbra::ostrel {

// An address as IPv6 bytes (IPv4 as IPv4-mapped, ::ffff:a.b.c.d) and a port, so that an
// IPv4 socket and a dual-stack one compare alike.
struct SocketEndpoint {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const SocketEndpoint &) const = default;
};

struct ProcNetTcpEntry {
    static constexpr std::uint8_t kTimeWait = 0x06;  // kept by the kernel alone, owner 0

    SocketEndpoint local;
    SocketEndpoint remote;
    std::uint8_t state = 0;
    std::uint32_t txQueue = 0;
    std::uint32_t rxQueue = 0;
    std::uint32_t uid = 0;
};

SocketEndpoint ipv4Endpoint(std::array<std::uint8_t, 4> address, std::uint16_t port);

// Nothing for the heading line or anything malformed. The kernel prints each 32-bit word
// of an address in its own byte order; the reader uses this machine's, which is the one
// that wrote the file.
std::optional<ProcNetTcpEntry> parseProcNetTcpLine(std::string_view line);

}  // namespace nimbra::ostrel
