#pragma once

#include "outbound.h"
#include "router.h"
#include "stop_signal.h"
#include "tcp_forward.h"
#include "traffic.h"

#include <singbox_config/validate.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nimbra::ostrel {

class DnsService;
class MixedInbound;
class TunInbound;

// One running configuration: its outbounds, router and inbounds, and every connection
// they carry. Lives on the I/O thread; stop() closes all of it.
class Instance : public std::enable_shared_from_this<Instance> {
public:
    // Called on the I/O thread when the running configuration can no longer carry traffic
    // (its TUN device or routes vanished); the owner stops it and says so.
    using LostHandler = std::function<void(const std::string &)>;

    // Builds outbounds and router from a checked configuration. Throws std::runtime_error.
    Instance(asio::io_context &io, const json &config, const singbox_config::Options &options, Traffic &traffic,
             LostHandler lost = {});
    ~Instance();

    // Opens the inbounds; throws std::runtime_error naming the one that failed (TunUnavailable
    // when no TUN device can be had), with everything opened so far closed again.
    awaitable<void> start();
    void stop();

    Outbounds &outbounds() { return *context_->outbounds; }

private:
    // Opens the mixed, http and socks inbounds; returns the tun ones, which open after.
    std::vector<json> openProxyInbounds();
    awaitable<void> openTun(const json &inbound);
    awaitable<void> urlTestLoop(GroupOutbound *group);

    asio::io_context &io_;
    json config_;
    std::shared_ptr<ForwardContext> context_;
    std::shared_ptr<DnsService> dns_;
    LostHandler lost_;
    std::vector<std::shared_ptr<MixedInbound>> mixed_;
    std::vector<std::shared_ptr<TunInbound>> tun_;
};

}  // namespace nimbra::ostrel
