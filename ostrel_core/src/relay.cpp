/*
 * Copies bytes between a client TCP socket and a remote stream, one coroutine per direction, each
 * with its own 64 KiB buffer. Both directions stamp a shared last-activity time, and an idle
 * watcher compares it with the timeout. Whichever finishes first decides the result: the pair of
 * directions (both closed, or one failed) or the watcher (the timeout passed).
 */
#include "relay.h"

#include <memory>

namespace nimbra::ostrel {

namespace {
constexpr std::size_t kRelayBuffer = 64 * 1024;

// Left uninitialised: only the pages a read fills become resident, so a thousand idle
// connections do not hold 128 KiB each.
std::unique_ptr<std::uint8_t[]> relayBuffer() { return std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBuffer); }
}

awaitable<std::string> relay(tcp::socket &client, ProxyStream &remote, Traffic &traffic,
                             std::chrono::steady_clock::duration idle) {
    auto lastActivity = std::chrono::steady_clock::now();
    auto upstream = [&]() -> awaitable<void> {
        const auto buffer = relayBuffer();
        while (true) {
            auto [error, size] = co_await client.async_read_some(asio::buffer(buffer.get(), kRelayBuffer), noThrow);
            // End of file from the client is passed on as a half-close, so the remote can still
            // answer while downstream keeps running.
            if (error == asio::error::eof) {
                remote.shutdownWrite();
                co_return;
            }
            // Any other read error throws, which ends `both` through its catch.
            if (error) throw std::system_error(error);
            lastActivity = std::chrono::steady_clock::now();
            co_await remote.writeAll(asio::buffer(buffer.get(), size));
            traffic.uplinkTotal += size;
        }
    };
    auto downstream = [&]() -> awaitable<void> {
        const auto buffer = relayBuffer();
        while (true) {
            const std::size_t size = co_await remote.readSome(asio::buffer(buffer.get(), kRelayBuffer));
            // A zero-byte read is the remote's end. The client's send side is closed, and the
            // error is ignored because the client may already be gone.
            if (size == 0) {
                asio::error_code ignored;
                client.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            lastActivity = std::chrono::steady_clock::now();
            co_await asio::async_write(client, asio::buffer(buffer.get(), size), useAwaitable);
            traffic.downlinkTotal += size;
        }
    };
    // `||` ends on the first success, so the relay's failures are turned into results.
    auto both = [&]() -> awaitable<std::string> {
        try {
            // `&&` waits for both directions; if one throws, the other is cancelled and the
            // exception reaches the catch.
            co_await (upstream() && downstream());
            co_return std::string("closed");
        } catch (const std::exception &error) {
            co_return std::string("ended: ") + error.what();
        }
    };
    auto watchIdle = [&]() -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // The timer is re-armed at lastActivity + idle on each wake, because traffic may have
        // moved the deadline. With idle of 5 min and activity 2 min in, the first wake at 5 min
        // finds 3 min elapsed and re-arms for 7 min.
        while (std::chrono::steady_clock::now() - lastActivity < idle) {
            timer.expires_at(lastActivity + idle);
            co_await timer.async_wait(useAwaitable);
        }
    };
    // Index 1 means watchIdle returned first, which cancels both directions.
    const auto outcome = co_await (both() || watchIdle());
    co_return outcome.index() == 0 ? std::get<0>(outcome) : std::string("closed after being idle");
}

}  // namespace nimbra::ostrel
