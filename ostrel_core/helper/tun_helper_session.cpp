/*
 * Serves one core's requests on the helper side. handleFrame decodes a frame, and handle checks
 * the request and any passed descriptor before dispatching to the Linux TUN and routing routines.
 * device_ is set once by a successful OpenDevice; ConfigureDevice and ApplyRoutes require it, and
 * Intact reports on it. routed_ marks that routes may exist, so finish can remove them when the
 * core is gone. Every outcome, thrown errors included, becomes a Reply, and routing replies also
 * carry the WARN and ERROR lines logged while they ran.
 */
#include "tun_helper_session.h"

#include "log.h"
#include "tun_device_linux.h"
#include "tun_routes_linux.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace nimbra::ostrel::tunhelper {

namespace {

HelperSession::Reply reply(Status status, std::string text = {}, bool flag = false) {
    HelperSession::Reply out;
    out.answer = Answer{status, flag, std::move(text)};
    return out;
}

// The warnings the routing code logged while one request ran, for the core's own log.
class WarningsSince {
public:
    WarningsSince() : before_(Log::instance().recent()) {}

    std::string text() const {
        const auto after = Log::instance().recent();
        std::size_t first = 0;
        // Scans backward for the newest line equal to the snapshot's last one; when none matches,
        // first stays 0 and every line in the history is read.
        if (!before_.empty()) {
            // The history is bounded: find where the old lines end rather than counting them.
            for (std::size_t i = after.size(); i-- > 0;) {
                if (after[i] == before_.back()) {
                    first = i + 1;
                    break;
                }
            }
        }
        std::string out;
        for (std::size_t i = first; i < after.size(); ++i) {
            const std::string &line = after[i];
            // The level is the second space-separated word: for "t WARN table busy" the name is
            // "WARN" and "table busy" is kept; a line with fewer than two spaces is skipped.
            const std::size_t level = line.find(' ');
            const std::size_t message = level == std::string::npos ? level : line.find(' ', level + 1);
            if (message == std::string::npos) continue;
            const std::string_view name(line.data() + level + 1, message - level - 1);
            if (name != "WARN" && name != "ERROR") continue;
            if (!out.empty()) out += "; ";
            out += line.substr(message + 1);
        }
        return out;
    }

private:
    std::vector<std::string> before_;
};

}  // namespace

// The table, rule priority and mark come from the protocol, never the request; the interface is
// empty until OpenDevice succeeds.
TunRoutePlan HelperSession::plan() const {
    TunRoutePlan plan;
    plan.interfaceName = device_;
    plan.table = kRouteTable;
    plan.priorityBase = kRulePriority;
    plan.fwmark = kFirewallMark;
    return plan;
}

HelperSession::Reply HelperSession::handleFrame(std::span<const std::uint8_t> frame, UniqueFd passed) {
    auto decoded = decodeRequest(frame);
    // A frame that does not decode is refused with the decoder's reason, and the descriptor that
    // came with it is dropped unused.
    if (auto *why = std::get_if<std::string>(&decoded)) return reply(Status::Refused, "refused: " + *why);
    return handle(std::get<Request>(decoded), std::move(passed));
}

HelperSession::Reply HelperSession::handle(const Request &request, UniqueFd passed) {
    // handle is public, so a request that did not come through the decoder is checked here too.
    if (auto problem = requestProblem(request)) return reply(Status::Refused, "refused: " + *problem);
    // A descriptor is accepted only with MarkSocket; any other operation that brings one is
    // refused.
    if (passed && request.operation != Operation::MarkSocket)
        return reply(Status::Refused, std::string("refused: a descriptor came with ") + operationName(request.operation));
    // Hello is answered even without CAP_NET_ADMIN, and its flag tells the core whether the other
    // operations can work.
    if (request.operation == Operation::Hello) return reply(Status::Ok, {}, mayAdminister_);
    if (!mayAdminister_) return reply(Status::Unavailable, "the helper may not administer the network (it lacks CAP_NET_ADMIN)");
    // The snapshot is taken before any routing work, so the reply text holds only this request's
    // warnings.
    const WarningsSince warnings;
    try {
        switch (request.operation) {
        case Operation::OpenDevice:
            return openDevice(request);
        case Operation::ConfigureDevice:
            // Only the device this session opened may be configured, so a core cannot reach
            // another interface by name.
            if (device_.empty() || request.name != device_)
                return reply(Status::Refused, "refused: " + request.name + " is not the device this helper created");
            configureTunInterface(device_, request.addresses, request.mtu);
            return reply(Status::Ok);
        case Operation::ApplyRoutes: {
            if (device_.empty()) return reply(Status::Refused, "refused: no device to route through");
            TunRoutePlan routes = plan();
            routes.ipv6 = request.routes.ipv6;
            routes.strictRoute = request.routes.strictRoute;
            routes.routeAddresses = request.routes.routeAddresses;
            routes.excludeV4 = request.routes.excludeV4;
            routes.excludeV6 = request.routes.excludeV6;
            routed_ = true;  // whatever part of it went in is removed at the end
            applyRoutes(routes);
            return reply(Status::Ok, warnings.text());
        }
        case Operation::RemoveRoutes:
            removeRoutes(plan());
            routed_ = false;
            return reply(Status::Ok, warnings.text());
        case Operation::Intact:
            // False with no device, without asking the kernel.
            return reply(Status::Ok, {}, !device_.empty() && tunRoutesIntact(plan(), request.routed));
        case Operation::MarkSocket:
            return markSocket(std::move(passed));
        case Operation::Hello:
            break;
        }
    } catch (const TunUnavailable &error) {
        return reply(Status::Unavailable, error.what());
    } catch (const std::exception &error) {
        return reply(Status::Failed, error.what());
    }
    return reply(Status::Refused, "refused: unknown operation");
}

HelperSession::Reply HelperSession::openDevice(const Request &request) {
    // One device a session: the routes and the clean-up at the end are about that one.
    if (!device_.empty()) return reply(Status::Refused, "refused: this helper already created " + device_);
    Reply out = reply(Status::Ok);
    // createTunDeviceFd may throw, and device_ is set only after it returns, so a failed open
    // leaves the session free to try again; the descriptor travels back in the reply.
    out.fd = UniqueFd(createTunDeviceFd(request.name));
    device_ = request.name;
    return out;
}

HelperSession::Reply HelperSession::markSocket(UniqueFd socket) {
    if (!socket) return reply(Status::Refused, "refused: no socket came with the request");
    struct stat status {};
    int domain = 0;
    socklen_t size = sizeof domain;
    // fstat confirms the descriptor is a socket, and SO_DOMAIN confirms it is an IPv4 or IPv6 one,
    // before the mark is set.
    if (::fstat(socket.get(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
        ::getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || (domain != AF_INET && domain != AF_INET6))
        return reply(Status::Refused, "refused: only IP sockets are marked");
    // The mark is always the protocol's fixed value, the same one plan() passes to the routing
    // code.
    const std::uint32_t mark = kFirewallMark;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return reply(Status::Failed, std::string("cannot mark the socket: ") + std::strerror(errno));
    return reply(Status::Ok);
}

// Routes are removed only if some may exist and the helper can still administer the network; the
// device itself is left alone.
void HelperSession::finish() noexcept {
    if (routed_ && mayAdminister_) removeRoutes(plan());
    routed_ = false;
}

}  // namespace nimbra::ostrel::tunhelper
