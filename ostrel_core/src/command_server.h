#pragma once

#include "net.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nimbra::ostrel {

class Core;

// The local command channel: one command per connection. The client sends one command
// byte, for ping, tcpPing and pingAll optionally a 4-byte big-endian length and that
// many bytes of argument; the core answers with frames of a 4-byte signed big-endian
// length and a payload. Only processes of the core's own user are served: any other
// connection is closed before a byte of it is read.
class CommandServer {
public:
    enum Command : std::uint8_t { Log = 0, Status = 1, VpnState = 2, Ping = 3, TcpPing = 4, PingAll = 5 };

    // A delay test of 50,000 share links is about 22 MiB as the client frames it (vmess
    // links, the longest); this leaves room for more and longer ones.
    static constexpr std::uint32_t kMaxArgument = 64u << 20;
    static constexpr int kMaxSessions = 4096;
    // Sessions reading an argument at once; more are closed. An argument's buffer grows only
    // as its bytes arrive, so this bounds what the arguments in flight can hold.
    static constexpr int kMaxArgumentReaders = 64;

    CommandServer(asio::io_context &io, Core &core) : io_(io), core_(core), acceptor_(io) {}

    // Error text, empty on success.
    std::string listen(std::uint16_t port);

private:
    awaitable<void> acceptLoop();
    awaitable<void> session(tcp::socket socket, std::uint64_t id);
    // The optional argument: nothing when the client sends no length within `wait`.
    awaitable<std::optional<std::string>> readArgument(tcp::socket &socket, std::chrono::steady_clock::duration wait,
                                                       const std::string &prefix);
    awaitable<void> streamState(tcp::socket &socket);
    awaitable<void> streamStatus(tcp::socket &socket);

    asio::io_context &io_;
    Core &core_;
    tcp::acceptor acceptor_;
    std::uint64_t nextId_ = 1;
    int argumentReaders_ = 0;
};

}  // namespace nimbra::ostrel
