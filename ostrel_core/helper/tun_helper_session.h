#pragma once

// What nimbra-tun-helper does for the one core that started it: creates one TUN device and
// hands it over, configures that device, routes through it with the core's fixed table,
// rule priorities and mark, removes those routes, says whether they are intact, and marks
// the core's sockets so they leave around the tunnel. Nothing else, and nothing named by
// the caller beyond the checked values of a request.

#include "tun_helper_channel.h"
#include "tun_helper_protocol.h"
#include "tun_route_plan.h"

#include <span>
#include <string>

namespace nimbra::ostrel::tunhelper {

class HelperSession {
public:
    // `mayAdminister`: the helper kept CAP_NET_ADMIN.
    explicit HelperSession(bool mayAdminister) : mayAdminister_(mayAdminister) {}

    struct Reply {
        Answer answer;
        UniqueFd fd;  // the device, for OpenDevice
    };
    // One frame as received, with the descriptor that came beside it.
    Reply handleFrame(std::span<const std::uint8_t> frame, UniqueFd passed);
    Reply handle(const Request &request, UniqueFd passed);
    // The caller is gone: the routes made for it go too.
    void finish() noexcept;

    const std::string &device() const { return device_; }

private:
    TunRoutePlan plan() const;
    Reply openDevice(const Request &request);
    Reply markSocket(UniqueFd socket);

    bool mayAdminister_;
    std::string device_;
    bool routed_ = false;
};

}  // namespace nimbra::ostrel::tunhelper
