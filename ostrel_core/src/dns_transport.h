#pragma once

#include "dns_server_config.h"
#include "outbound.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// How a transport reaches its server.
struct DnsDialer {
    // The detour, or a direct outbound: streams through dial(), UDP through listenPacket().
    Outbound *outbound = nullptr;
    // The addresses of the server's host name, through the server's resolver (never the
    // system's). Throws DialError.
    std::function<awaitable<std::vector<asio::ip::address>>(const std::string &host)> resolve;
    // How long one exchange may take; UDP waits this long twice, sending the query again.
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
};

// One DNS server of a kind this core serves. Lives on the I/O thread.
class DnsTransport {
public:
    virtual ~DnsTransport() = default;
    // The server's response to a query in wire form, with the query's ID and question.
    // Throws DialError when the server gives no usable answer.
    virtual awaitable<std::vector<std::uint8_t>> exchange(std::vector<std::uint8_t> query) = 0;
    // Ends the pending exchanges and refuses new ones.
    virtual void close() = 0;
};

// The transport of a served kind ("udp", "tcp", "tls", "https", "local", "rcode");
// nullptr for any other kind or an entry with a problem.
std::unique_ptr<DnsTransport> makeDnsTransport(const DnsServerConfig &config, DnsDialer dialer);

}  // namespace nimbra::ostrel
