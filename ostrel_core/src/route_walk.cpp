#include "route_walk.h"

#include "log.h"
#include "sniff.h"

namespace nimbra::ostrel {

awaitable<RouteStep> walkRoutes(const Router &router, RouteInput &input, const WalkHooks &hooks, const std::string &logPrefix) {
    bool sniffed = false;
    std::size_t from = 0;
    while (true) {
        RouteStep step = router.evaluate(input, from);
        from = step.next;
        if (step.kind == RouteStep::Kind::Sniff) {
            if (sniffed) continue;
            sniffed = true;
            // A connection to a name is routed by that name, so it is not held up for bytes.
            if (input.destination.address() && hooks.firstBytes) {
                const auto bytes = co_await hooks.firstBytes(step.sniffTimeout);
                if (auto found = sniff(bytes, input.network == "udp" ? SniffTransport::Udp : SniffTransport::Tcp)) {
                    input.protocol = found->protocol;
                    input.sniffedDomain = found->domain;
                    logDebug(logPrefix + "sniffed protocol: " + found->protocol +
                             (found->domain.empty() ? "" : ", domain: " + found->domain));
                }
            }
            continue;
        }
        if (step.kind == RouteStep::Kind::Resolve) {
            // Only a name the client asked for is resolved; a sniffed one leaves the address as it is.
            const std::string &name = input.destination.host;
            if (!input.resolved && !input.destination.address() && hooks.lookup) {
                try {
                    const auto addresses = co_await hooks.lookup(name, step.resolveServer, step.resolveStrategy);
                    if (!addresses.empty()) input.resolved = addresses.front();
                } catch (const std::exception &error) {
                    logDebug(logPrefix + "cannot resolve " + name + ": " + error.what());
                }
                logDebug(logPrefix + "resolved " + name + " to " + (input.resolved ? input.resolved->to_string() : std::string("nothing")));
            }
            continue;
        }
        co_return step;
    }
}

}  // namespace nimbra::ostrel
