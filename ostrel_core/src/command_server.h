#pragma once

#include "net.h"

#include <cstdint>
#include <memory>
#include <string>

namespace nimbra::ostrel {

class Core;

// The local command channel: one command per connection. The client sends one command
// byte, for ping, tcpPing and pingAll optionally a 4-byte big-endian length and that
// many bytes of argument; the core answers with frames of a 4-byte signed big-endian
// length and a payload.
class CommandServer {
public:
    enum Command : std::uint8_t { Log = 0, Status = 1, VpnState = 2, Ping = 3, TcpPing = 4, PingAll = 5 };

    static constexpr std::uint32_t kMaxArgument = 16u << 20;
    static constexpr int kMaxSessions = 4096;

    CommandServer(asio::io_context &io, Core &core) : io_(io), core_(core), acceptor_(io) {}

    // Error text, empty on success.
    std::string listen(std::uint16_t port);

private:
    awaitable<void> acceptLoop();
    awaitable<void> session(tcp::socket socket, std::uint64_t id);
    awaitable<void> streamState(tcp::socket &socket);
    awaitable<void> streamStatus(tcp::socket &socket);

    asio::io_context &io_;
    Core &core_;
    tcp::acceptor acceptor_;
    std::uint64_t nextId_ = 1;
};

}  // namespace nimbra::ostrel
