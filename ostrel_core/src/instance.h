#pragma once

#include "outbound.h"
#include "router.h"

#include <singbox_config/validate.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// Traffic figures for the status stream; touched only on the I/O thread.
struct Traffic {
    std::uint64_t uplinkTotal = 0;
    std::uint64_t downlinkTotal = 0;
    int connectionsIn = 0;
    int connectionsOut = 0;
};

// One running configuration: its outbounds, router and inbound listeners, and every
// connection they carry. Lives on the I/O thread; stop() closes all of it.
class Instance : public std::enable_shared_from_this<Instance> {
public:
    // Builds outbounds and router from a checked configuration. Throws std::runtime_error.
    Instance(asio::io_context &io, const json &config, const singbox_config::Options &options, Traffic &traffic);
    ~Instance();

    // Opens the listeners; throws std::runtime_error naming the one that failed.
    void start();
    void stop();

    Outbounds &outbounds() { return *outbounds_; }

private:
    struct Connection;
    struct Inbound {
        std::string tag;
        std::unique_ptr<tcp::acceptor> acceptor;
        std::vector<std::pair<std::string, std::string>> users;
    };

    awaitable<void> acceptLoop(Inbound *inbound);
    awaitable<void> serve(tcp::socket socket, Inbound *inbound, std::uint64_t id);
    awaitable<void> urlTestLoop(GroupOutbound *group);

    asio::io_context &io_;
    json config_;
    Traffic &traffic_;
    std::unique_ptr<Outbounds> outbounds_;
    std::unique_ptr<Router> router_;
    std::vector<std::unique_ptr<Inbound>> inbounds_;
    std::set<Connection *> live_;
    std::set<asio::steady_timer *> timers_;
    std::uint64_t nextId_ = 1;
    bool stopped_ = false;
};

}  // namespace nimbra::ostrel
