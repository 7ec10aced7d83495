/*
 * Routes one accepted TCP connection and carries it to its end. forwardTcp asks walkRoutes for a
 * step and passes a firstBytes hook that may read the client's opening bytes. Depending on the
 * step, it then serves the connection as DNS over TCP, refuses it, or dials the chosen outbound
 * and relays both ways. The answer lambda replies to the client's handshake at most once, and
 * stop-signal registrations close the remote stream when the configuration stops.
 */
#include "tcp_forward.h"

#include "log.h"
#include "relay.h"

namespace nimbra::ostrel {

namespace {

// DNS over TCP: each query and answer behind a two-byte length, any number per connection.
awaitable<void> serveDnsOverTcp(ForwardContext &context, tcp::socket &client, std::vector<std::uint8_t> pending,
                                std::string inbound) {
    std::uint8_t buffer[4096];
    while (!context.stop.stopped()) {
        // Drains every complete frame in pending before reading again; a frame split across reads
        // waits here. For example, pending 00 05 followed by 3 bytes gives a length of 5, and 3 <
        // 5 breaks out to read more.
        while (pending.size() >= 2) {
            // The length is big-endian: 0x01 0x2c gives 300.
            const std::size_t length = (std::size_t(pending[0]) << 8) | pending[1];
            if (pending.size() < 2 + length) break;
            std::vector<std::uint8_t> query(pending.begin() + 2, pending.begin() + 2 + static_cast<std::ptrdiff_t>(length));
            pending.erase(pending.begin(), pending.begin() + 2 + static_cast<std::ptrdiff_t>(length));
            std::vector<std::uint8_t> answer = co_await context.exchangeDns(std::move(query), inbound);
            // An empty answer means drop, and one longer than 0xffff cannot fit the two-byte
            // prefix; both end the connection.
            if (answer.empty() || answer.size() > 0xffff) co_return;
            const std::uint8_t prefix[2] = {std::uint8_t(answer.size() >> 8), std::uint8_t(answer.size())};
            // Prefix and answer are gathered into one write, so no other frame can come between
            // them.
            auto [error, written] = co_await asio::async_write(client, std::array<asio::const_buffer, 2>{asio::buffer(prefix), asio::buffer(answer)}, noThrow);
            if (error) co_return;
        }
        auto [error, size] = co_await client.async_read_some(asio::buffer(buffer), noThrow);
        if (error) co_return;
        pending.insert(pending.end(), buffer, buffer + size);
    }
}

}  // namespace

awaitable<void> forwardTcp(ForwardContext &context, tcp::socket &client, TcpRequest request) {
    const std::string &prefix = request.logPrefix;
    bool replied = false;
    // The replied flag makes later calls no-ops. Once firstBytes has sent Open, a following Reject
    // cannot send RefusedByRule, and the DNS and relay paths do not send Open twice.
    auto answer = [&](ClientReply outcome) -> awaitable<void> {
        if (replied) co_return;
        replied = true;
        if (request.reply) co_await request.reply(outcome);
    };

    RouteInput input;
    input.destination = request.destination;
    input.inbound = request.inbound;
    input.network = "tcp";
    WalkHooks hooks;
    hooks.lookup = context.lookup;
    // When bytes came with the request they are returned as they are. Otherwise the hook answers
    // Open and waits at most `wait` for one read; on a timeout or an error, initial stays empty
    // and an empty span is returned.
    hooks.firstBytes = [&](std::chrono::milliseconds wait) -> awaitable<std::span<const std::uint8_t>> {
        if (request.initial.empty()) {
            // The client sends its first bytes only once it is told the way is open.
            co_await answer(ClientReply::Open);
            std::vector<std::uint8_t> first(16 * 1024);
            asio::steady_timer timer(co_await asio::this_coro::executor, wait);
            // The awaitable `||` completes with whichever operation finishes first and cancels the
            // other; index 0 means the read won.
            auto result = co_await (client.async_read_some(asio::buffer(first), noThrow) || timer.async_wait(noThrow));
            if (result.index() == 0) {
                auto [error, size] = std::get<0>(result);
                if (!error) {
                    first.resize(size);
                    request.initial = std::move(first);
                }
            }
        }
        co_return std::span<const std::uint8_t>(request.initial);
    };

    RouteStep step;
    try {
        step = co_await walkRoutes(*context.router, input, hooks, prefix);
    } catch (const std::exception &error) {
        logDebug(prefix + "routing failed: " + error.what());
        co_return;
    }
    // The stop may have fired while routing ran, for example during a lookup or the wait for the
    // first bytes.
    if (context.stop.stopped()) co_return;
    if (step.kind == RouteStep::Kind::HijackDns) {
        if (!context.exchangeDns) {
            logWarn(prefix + "hijack-dns by " + step.rule + ", but no DNS is configured; connection closed");
            co_return;
        }
        logDebug(prefix + "DNS connection to " + request.destination.text() + " hijacked by " + step.rule);
        co_await answer(ClientReply::Open);
        // Bytes already read from the client are the start of the first length-prefixed query.
        co_await serveDnsOverTcp(context, client, std::move(request.initial), request.inbound);
        co_return;
    }
    if (step.kind == RouteStep::Kind::Reject) {
        logDebug(prefix + "connection to " + request.destination.text() + " rejected by " + step.rule);
        co_await answer(ClientReply::RefusedByRule);
        co_return;
    }
    Outbound &outbound = *step.outbound;
    Outbound &effective = outbound.effective();
    logDebug(prefix + "match " + step.rule + " => outbound/" + outbound.type() + "[" + outbound.shownTag() + "]" +
             (&effective != &outbound ? " via " + effective.type() + "[" + effective.shownTag() + "]" : std::string()));

    // A name the "resolve" action looked up leaves directly for the address its server
    // gave, not through a second lookup by other DNS rules or the system's resolver.
    Destination target = request.destination;
    // Only a direct outbound gets the address in place of the name; any other outbound is given
    // the original destination.
    if (input.resolved && effective.type() == "direct") target.host = input.resolved->to_string();
    std::unique_ptr<ProxyStream> remote;
    std::string failure;
    bool refused = false;
    try {
        // The bytes already received are handed to dial together with the target.
        remote = co_await outbound.dial(target, asio::buffer(request.initial));
    } catch (const UnsupportedProtocol &error) {
        failure = std::string("refused: ") + error.what();
        refused = true;
    } catch (const std::exception &error) {
        failure = std::string("failed: ") + error.what();
    }
    if (!remote) {
        logError(prefix + "outbound/" + effective.type() + "[" + effective.shownTag() + "]: connection to " +
                 request.destination.text() + " " + failure);
        co_await answer(refused ? ClientReply::RefusedByRule : ClientReply::Failed);
        co_return;
    }
    // The stop may have come during the dial, before any close was registered for remote.
    if (context.stop.stopped()) {
        remote->close();
        co_return;
    }
    // The registration lives until the function returns, so a stop closes the remote stream only
    // while the connection is being relayed.
    auto registration = context.stop.onStop([raw = remote.get()] { raw->close(); });
    ++context.traffic.connectionsOut;
    // The initial bytes were handed to dial, so they are counted here.
    context.traffic.uplinkTotal += request.initial.size();
    logDebug(prefix + "outbound/" + effective.type() + "[" + effective.shownTag() + "]: outbound connection to " +
             request.destination.text());
    co_await answer(ClientReply::Open);
    const std::string outcome = co_await relay(client, *remote, context.traffic);
    logDebug(prefix + "connection to " + request.destination.text() + " " + outcome);
    // This balances the increment above; it is reached only by connections that were relayed.
    --context.traffic.connectionsOut;
    remote->close();
}

}  // namespace nimbra::ostrel
