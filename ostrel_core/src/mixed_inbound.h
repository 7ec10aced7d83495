#pragma once

#include "mixed_handshake.h"
#include "tcp_forward.h"

#include <memory>
#include <string>

namespace nimbra::ostrel {

// An HTTP proxy and SOCKS5 listener ("mixed", "http" and "socks" inbounds): each client's
// handshake names the destination, and the connection is forwarded by the rules.
class MixedInbound : public std::enable_shared_from_this<MixedInbound> {
public:
    // Throws std::runtime_error for an unusable listen address.
    MixedInbound(asio::io_context &io, const json &config, std::shared_ptr<ForwardContext> context);

    // Binds and starts accepting; throws std::runtime_error naming the inbound.
    void start();

private:
    awaitable<void> acceptLoop();
    awaitable<void> serve(tcp::socket socket, std::uint64_t id);

    asio::io_context &io_;
    std::shared_ptr<ForwardContext> context_;
    std::string type_;
    std::string tag_;
    std::string listen_;
    int port_ = 0;
    Credentials users_;
    tcp::acceptor acceptor_;
    StopSignal::Registration registration_;
    std::uint64_t nextId_ = 1;
};

}  // namespace nimbra::ostrel
