#pragma once

// The core's command channel as a client speaks it: a command byte, an optional argument
// with its big-endian length, and frames back in the same form.
#include "test_socket.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace nimbra::test {

// The command bytes the harness sends itself.
inline constexpr std::uint8_t kLogCommand = 0;
inline constexpr std::uint8_t kVpnStateCommand = 2;
inline constexpr std::uint8_t kPingAllCommand = 5;

inline std::string bigEndian32(std::uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// One command-channel frame; nothing when the core closes the connection.
inline std::optional<std::string> readFrame(const Socket &socket) {
    const auto header = socket.readExactly(4);
    if (!header) return std::nullopt;
    const auto *b = reinterpret_cast<const unsigned char *>(header->data());
    const std::uint32_t size = (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    if (size > (64u << 20)) throw std::runtime_error("frame too large");
    if (size == 0) return std::string();
    return socket.readExactly(size);
}

// The channel's port: OSTREL_COMMAND_PORT moves core and tests off the client's fixed
// 8965 together. Under Wine it is chosen once, free, so these tests never meet the native
// ones on 8965.
inline std::uint16_t commandPort() {
#ifdef _WIN32
    static const std::uint16_t port = [] {
        if (const char *value = std::getenv("OSTREL_COMMAND_PORT")) return static_cast<std::uint16_t>(std::atoi(value));
        const std::uint16_t chosen = freePort();
        _putenv_s("OSTREL_COMMAND_PORT", std::to_string(chosen).c_str());
        return chosen;
    }();
    return port;
#else
    const char *value = std::getenv("OSTREL_COMMAND_PORT");
    return value ? static_cast<std::uint16_t>(std::atoi(value)) : 8965;
#endif
}

inline Socket openCommand(std::uint8_t command, const std::optional<std::string> &argument = std::nullopt) {
    Socket socket = Socket::connectTo(commandPort());
    std::string request(1, char(command));
    if (argument) request += bigEndian32(static_cast<std::uint32_t>(argument->size())) + *argument;
    socket.sendAll(request);
    return socket;
}

}  // namespace nimbra::test
