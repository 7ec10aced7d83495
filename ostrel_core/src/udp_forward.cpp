/*
 * Keeps one Session per UDP flow from the TUN, moving it from Opening to Relaying, Dns or
 * Dropping. datagram creates the session and spawns open, which routes on the first datagram;
 * meanwhile later datagrams queue, up to kMaxQueued. open then hands the queue to answerDns, drops
 * it, or opens the outbound's packet connection, flushes the queue and runs receiveLoop, which
 * returns replies through reply_ until the outbound fails or the flow idles for kUdpIdleTimeout.
 * end and sweep remove sessions from sessions_ and keep connectionsIn in step.
 */
#include "udp_forward.h"

#include "log.h"

namespace nimbra::ostrel {

namespace {
// Datagrams that arrive while a flow is still being routed wait, up to this many.
constexpr std::size_t kMaxQueued = 64;
// Dns and Dropping sessions idle longer than this are removed by sweep.
constexpr auto kPassiveIdle = std::chrono::seconds(30);
// sweep runs when a new flow arrives while nextId_ is a multiple of this; nextId_ starts at 1, so
// the first sweep comes just before the 256th flow is created.
constexpr std::uint64_t kSweepEvery = 256;
}  // namespace

// Shared by every coroutine of one flow; the map entry is only one of its owners.
struct UdpForwarder::Session {
    FlowKey flow;
    std::string prefix;
    enum class Mode { Opening, Relaying, Dns, Dropping } mode = Mode::Opening;
    // Datagrams waiting for routing; the front one is what the router sniffs.
    std::deque<std::vector<std::uint8_t>> queued;
    std::unique_ptr<PacketConn> connection;
    Destination destination;
    // Moved forward by datagrams in both directions; drives the idle watch and sweep.
    std::chrono::steady_clock::time_point lastSeen = std::chrono::steady_clock::now();
    // Held for the registration below: a coroutine may drop the session last, even as the
    // process ends.
    std::shared_ptr<ForwardContext> context;
    StopSignal::Registration registration;
    // Set once the session is removed, so a still running open stops and end does not decrement
    // twice.
    bool ended = false;
};

UdpForwarder::UdpForwarder(asio::io_context &io, std::shared_ptr<ForwardContext> context, std::string inbound, Reply reply)
    : io_(io), context_(std::move(context)), inbound_(std::move(inbound)), reply_(std::move(reply)) {}

void UdpForwarder::datagram(const FlowKey &flow, std::vector<std::uint8_t> payload) {
    if (context_->stop.stopped()) return;
    auto it = sessions_.find(flow);
    if (it == sessions_.end()) {
        // Swept before inserting, so the new Opening session is never a candidate.
        if (nextId_ % kSweepEvery == 0) sweep();
        auto session = std::make_shared<Session>();
        session->flow = flow;
        // The id is used in the prefix and then advanced, giving each flow a distinct number.
        session->prefix = "[" + std::to_string(nextId_++) + "] inbound/tun[" + inbound_ + "]: ";
        session->destination = Destination{flow.destination.to_string(), flow.destinationPort};
        // The queue is empty here, so the first datagram is always kept.
        session->queued.push_back(std::move(payload));
        sessions_.emplace(flow, session);
        ++context_->traffic.connectionsIn;
        asio::co_spawn(io_, open(session), asio::detached);
        return;
    }
    const auto &session = it->second;
    session->lastSeen = std::chrono::steady_clock::now();
    switch (session->mode) {
    case Session::Mode::Opening:
        // Beyond kMaxQueued datagrams are dropped without notice.
        if (session->queued.size() < kMaxQueued) session->queued.push_back(std::move(payload));
        break;
    case Session::Mode::Relaying: {
        context_->traffic.uplinkTotal += payload.size();
        // Captures nothing and takes its arguments by value, so the coroutine frame holds its own
        // session pointer and bytes and the send can finish after datagram returns.
        auto send = [](std::shared_ptr<Session> s, std::vector<std::uint8_t> bytes) -> awaitable<void> {
            try {
                if (s->connection) co_await s->connection->send(s->destination, asio::buffer(bytes));
            } catch (const std::exception &error) {
                logDebug(s->prefix + "sending to " + s->destination.text() + " failed: " + error.what());
            }
        };
        asio::co_spawn(io_, send(session, std::move(payload)), asio::detached);
        break;
    }
    case Session::Mode::Dns:
        // Each query is answered in its own coroutine, so a slow answer does not hold up the next.
        asio::co_spawn(io_, answerDns(session, std::move(payload)), asio::detached);
        break;
    case Session::Mode::Dropping:
        break;
    }
}

awaitable<void> UdpForwarder::open(std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    RouteInput input;
    input.destination = session->destination;
    input.inbound = inbound_;
    input.network = "udp";
    WalkHooks hooks;
    hooks.lookup = context_->lookup;
    // The router's sniffing gets the first queued datagram at once; the timeout is not needed
    // because the bytes are already here.
    hooks.firstBytes = [session](std::chrono::milliseconds) -> awaitable<std::span<const std::uint8_t>> {
        co_return std::span<const std::uint8_t>(session->queued.front());
    };
    RouteStep step;
    try {
        step = co_await walkRoutes(*context_->router, input, hooks, session->prefix);
    } catch (const std::exception &error) {
        logDebug(session->prefix + "routing failed: " + error.what());
        // A routing error counts as a reject, so the flow ends up Dropping.
        step.kind = RouteStep::Kind::Reject;
    }
    // Checked after each suspension: a session marked ended or a stopped context gets no further
    // work.
    if (session->ended || context_->stop.stopped()) co_return;
    // HijackDns is only honoured when exchangeDns is set; otherwise the kind is not Route and the
    // flow is rejected below.
    if (step.kind == RouteStep::Kind::HijackDns && context_->exchangeDns) {
        logDebug(session->prefix + "DNS packet to " + session->destination.text() + " hijacked by " + step.rule);
        session->mode = Session::Mode::Dns;
        // Moved out so the queue is empty; later datagrams reach answerDns directly through the
        // Dns mode.
        auto queued = std::move(session->queued);
        for (auto &query : queued) asio::co_spawn(io_, answerDns(session, std::move(query)), asio::detached);
        co_return;
    }
    if (step.kind != RouteStep::Kind::Route) {
        logDebug(session->prefix + "packet connection to " + session->destination.text() + " rejected by " + step.rule);
        session->mode = Session::Mode::Dropping;
        session->queued.clear();
        co_return;
    }
    Outbound &outbound = *step.outbound;
    logDebug(session->prefix + "match " + step.rule + " => outbound/" + outbound.type() + "[" + outbound.shownTag() + "] (udp)");
    try {
        session->connection = co_await outbound.listenPacket(session->destination);
    } catch (const std::exception &error) {
        logError(session->prefix + "outbound/" + outbound.type() + "[" + outbound.shownTag() + "]: packet connection to " +
                 session->destination.text() + " failed: " + error.what());
        session->mode = Session::Mode::Dropping;
        session->queued.clear();
        co_return;
    }
    // A stop or end during listenPacket closes the fresh connection instead of relaying on it.
    if (session->ended || context_->stop.stopped()) {
        session->connection->close();
        co_return;
    }
    session->context = context_;
    session->registration = context_->stop.onStop([raw = session->connection.get()] { raw->close(); });
    ++context_->traffic.connectionsOut;
    // Set before the flush so datagrams arriving meanwhile are sent directly rather than queued.
    session->mode = Session::Mode::Relaying;
    auto queued = std::move(session->queued);
    // A failed send ends the flush, but the receive loop still starts.
    try {
        for (auto &payload : queued) {
            context_->traffic.uplinkTotal += payload.size();
            co_await session->connection->send(session->destination, asio::buffer(payload));
        }
    } catch (const std::exception &error) {
        logDebug(session->prefix + "sending to " + session->destination.text() + " failed: " + error.what());
    }
    co_await receiveLoop(session);
}

awaitable<void> UdpForwarder::receiveLoop(std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(PacketConn::kMaxDatagram);
    asio::steady_timer idle(io_);
    // Loops because lastSeen moves during the wait: with lastSeen at t=0 the timer fires at 5 min,
    // but a datagram at 3 min moves it, so the loop rearms for 8 min; it only returns after 5
    // quiet minutes.
    auto idleWatch = [&]() -> awaitable<void> {
        while (std::chrono::steady_clock::now() - session->lastSeen < kUdpIdleTimeout) {
            idle.expires_at(session->lastSeen + kUdpIdleTimeout);
            co_await idle.async_wait(useAwaitable);
        }
    };
    auto receive = [&]() -> awaitable<void> {
        while (true) {
            auto [from, size] = co_await session->connection->receive(asio::buffer(buffer));
            session->lastSeen = std::chrono::steady_clock::now();
            context_->traffic.downlinkTotal += size;
            // A reply from another address (STUN and the like) comes from where it was sent.
            FlowKey back = session->flow;
            // The source is adopted only if its IP version matches the flow, since the reply
            // packet is built in the flow's own version.
            if (auto address = from.address(); address && address->is_v4() == back.destination.is_v4()) {
                back.destination = *address;
                back.destinationPort = from.port;
            }
            // Awaiting the reply before the next receive keeps the buffer intact until it is
            // written.
            co_await reply_(back, std::span<const std::uint8_t>(buffer.data(), size));
        }
    };
    try {
        // With asio's awaitable operators, || finishes when either side completes and cancels the
        // other.
        co_await (receive() || idleWatch());
    } catch (const std::exception &error) {
        logDebug(session->prefix + "packet connection to " + session->destination.text() + " ended: " + error.what());
    }
    // Balances the increment made in open once the connection was up.
    --context_->traffic.connectionsOut;
    session->connection->close();
    end(session);
}

// A failed query leaves the answer empty, and nothing is sent back.
awaitable<void> UdpForwarder::answerDns(std::shared_ptr<Session> session, std::vector<std::uint8_t> query) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> answer;
    try {
        answer = co_await context_->exchangeDns(std::move(query), inbound_);
    } catch (const std::exception &error) {
        logDebug(session->prefix + "DNS query failed: " + error.what());
    }
    try {
        if (!answer.empty()) co_await reply_(session->flow, answer);
    } catch (const std::exception &error) {
        logDebug(session->prefix + "DNS answer not delivered: " + error.what());
    }
}

void UdpForwarder::sweep() {
    // Flows answered here or dropped have no receive loop to end them; each DNS query
    // comes from a port of its own, so they are swept once idle.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto &session = it->second;
        const bool passive = session->mode == Session::Mode::Dns || session->mode == Session::Mode::Dropping;
        if (passive && now - session->lastSeen > kPassiveIdle) {
            // Marked ended so a later end call finds it done and does not decrement connectionsIn
            // again.
            session->ended = true;
            --context_->traffic.connectionsIn;
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

void UdpForwarder::end(const std::shared_ptr<Session> &session) {
    if (session->ended) return;
    session->ended = true;
    --context_->traffic.connectionsIn;
    const auto it = sessions_.find(session->flow);
    // Erased only if the map still holds this session, since a newer session for the same flow may
    // have replaced it after a sweep.
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
}

}  // namespace nimbra::ostrel
