#pragma once

#include "route_walk.h"
#include "stop_signal.h"
#include "traffic.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// What the inbounds' connections share while a configuration runs. Held by shared
// pointer: a connection's coroutine keeps it alive after the configuration has stopped.
struct ForwardContext {
    ForwardContext(std::unique_ptr<Outbounds> outboundList, std::unique_ptr<Router> rules, Traffic &figures)
        : outbounds(std::move(outboundList)), router(std::move(rules)), traffic(figures) {}

    std::unique_ptr<Outbounds> outbounds;
    std::unique_ptr<Router> router;  // refers to the outbounds
    Traffic &traffic;                // the core's, which outlives every configuration
    StopSignal stop;
    NameLookup lookup;
    // Answers one DNS query caught by "hijack-dns" on the inbound of that tag (the
    // answer, empty to drop it); empty when the configuration has no DNS. The tag is what
    // the DNS rules' "inbound" matches.
    std::function<awaitable<std::vector<std::uint8_t>>(std::vector<std::uint8_t> query, std::string inbound)> exchangeDns;
};

// An accepted client connection for as long as it is served: counted in the traffic
// figures, and closed when the configuration stops.
class InboundConnection {
public:
    InboundConnection(ForwardContext &context, tcp::socket &socket)
        : traffic_(context.traffic), registration_(context.stop.onStop([&socket] {
              asio::error_code ignored;
              socket.close(ignored);
          })) {
        ++traffic_.connectionsIn;
    }
    ~InboundConnection() { --traffic_.connectionsIn; }
    InboundConnection(const InboundConnection &) = delete;
    InboundConnection &operator=(const InboundConnection &) = delete;

private:
    Traffic &traffic_;
    StopSignal::Registration registration_;
};

enum class ClientReply { Open, RefusedByRule, Failed };

// One accepted connection, its destination known.
struct TcpRequest {
    std::string logPrefix;  // "[7] inbound/mixed[mixed-in]: "
    std::string inbound;    // the inbound's tag, for "inbound" rules
    Destination destination;
    std::vector<std::uint8_t> initial;  // bytes already received for the destination
    // Answers the client's handshake (the proxy protocols' replies); empty when the
    // inbound has nothing to say, as the TUN has not.
    std::function<awaitable<void>(ClientReply)> reply;
};

// Routes one connection by the rules, opens it through the chosen outbound and relays
// it until either side ends. Never throws.
awaitable<void> forwardTcp(ForwardContext &context, tcp::socket &client, TcpRequest request);

}  // namespace nimbra::ostrel
