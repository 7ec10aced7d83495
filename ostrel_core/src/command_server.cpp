/*
 * Runs the loopback command channel. acceptLoop takes connections and gives each a session
 * coroutine that reads one command byte, checks that the peer is the core's user, then answers.
 * Replies are frames of a 4-byte big-endian length followed by the payload, and some commands
 * first read an argument in the same framing. core_.sessions and argumentReaders_ bound concurrent
 * connections and argument reads, and each read and write has a timeout. Log and the ping commands
 * answer and close; Status and VpnState stream frames until the client closes.
 */
#include "command_server.h"

#include "core.h"
#include "delay_tests.h"
#include "log.h"
#include "peer_user.h"

namespace nimbra::ostrel {

namespace {

constexpr auto kCommandTimeout = 10s;   // a client that connects and sends nothing
constexpr auto kOptionalArgumentWait = 500ms;  // `ping` may come without an argument
constexpr auto kArgumentTimeout = 30s;
constexpr auto kWriteTimeout = 30s;     // a client that stops reading
constexpr std::size_t kArgumentChunk = 64 * 1024;

// True only when all `size` bytes arrive in time; an error, a short read or a timeout gives false.
awaitable<bool> readFully(tcp::socket &socket, void *data, std::size_t size, std::chrono::steady_clock::duration timeout) {
    auto read = [&]() -> awaitable<bool> {
        auto [error, count] = co_await asio::async_read(socket, asio::buffer(data, size), noThrow);
        co_return !error && count == size;
    };
    const auto result = co_await withTimeout(read(), timeout);
    co_return result.value_or(false);
}

awaitable<void> writeFrame(tcp::socket &socket, const std::string &payload) {
    const std::uint32_t size = static_cast<std::uint32_t>(payload.size());
    // A 300-byte payload gets the header 00 00 01 2C.
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                    static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header), asio::buffer(payload)};
    auto write = [&]() -> awaitable<void> { co_await asio::async_write(socket, buffers, useAwaitable); };
    // A client that stops reading makes this throw, which ends its session.
    if (!co_await withTimeout(write(), kWriteTimeout)) throw std::runtime_error("client stopped reading");
}

// `size` bytes into a buffer that grows with what has arrived: a declared size alone
// sets nothing aside.
awaitable<std::string> readGrowing(tcp::socket &socket, std::uint32_t size) {
    std::string argument;
    // Waits for readable data first, so nothing is allocated for a declared size that no bytes
    // back.
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, noThrow);
    if (waitError) throw std::runtime_error("argument truncated");
    // The chunk is at most 64 KiB: for a 200000-byte argument each read takes at most 65536 bytes,
    // and the last one takes only what is still owed.
    std::string chunk(std::min<std::size_t>(size, kArgumentChunk), '\0');
    while (argument.size() < size) {
        const std::size_t room = std::min<std::size_t>(chunk.size(), size - argument.size());
        auto [error, count] = co_await socket.async_read_some(asio::buffer(chunk.data(), room), noThrow);
        // End of stream reports an error too, so a client that closes early is treated as a
        // truncated argument.
        if (error) throw std::runtime_error("argument truncated");
        argument.append(chunk.data(), count);
    }
    co_return argument;
}

// Completes when the client closes its side (or breaks the connection).
awaitable<void> untilClosed(tcp::socket &socket) {
    char sink[256];
    while (true) {
        auto [error, size] = co_await socket.async_read_some(asio::buffer(sink), noThrow);
        if (error) co_return;
    }
}

}  // namespace

std::string CommandServer::listen(std::uint16_t port) {
    asio::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    // A restarted client takes the port back at once.
    error = listenOn(acceptor_, endpoint, true);
    // On failure the acceptor is closed and the reason is returned; on success an empty string is
    // returned and the accept loop starts.
    if (error) {
        asio::error_code ignored;
        acceptor_.close(ignored);
        return "command channel: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error.message();
    }
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    return {};
}

awaitable<void> CommandServer::acceptLoop() {
    while (acceptor_.is_open()) {
        auto [error, socket] = co_await acceptor_.async_accept(noThrow);
        if (error) {
            // Closing the acceptor cancels the pending accept, which ends the loop.
            if (error == asio::error::operation_aborted) co_return;
            logError("command channel: accept failed: " + error.message());
            // Other accept errors are logged and retried after 100 ms instead of at once.
            asio::steady_timer pause(io_, 100ms);
            co_await pause.async_wait(noThrow);
            continue;
        }
        if (core_.sessions >= kMaxSessions) {
            logWarn("command channel: too many connections; one refused");
            continue;  // the socket closes as it goes out of scope
        }
        asio::co_spawn(io_, session(std::move(socket), nextId_++), asio::detached);
    }
}

awaitable<std::optional<std::string>> CommandServer::readArgument(tcp::socket &socket, std::chrono::steady_clock::duration wait,
                                                                  const std::string &prefix) {
    std::uint8_t header[4];
    // If no header arrives within `wait`, the result is nothing rather than an error, which is how
    // a Ping without an argument is told apart.
    if (!co_await readFully(socket, header, 4, wait)) co_return std::nullopt;
    const std::uint32_t size = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                               (std::uint32_t(header[2]) << 8) | header[3];
    if (size > kMaxArgument) throw std::runtime_error("argument of " + std::to_string(size) + " bytes exceeds the limit");
    // An empty argument returns before the reader count, so it never takes a slot.
    if (size == 0) co_return std::string();
    if (argumentReaders_ >= kMaxArgumentReaders) {
        logWarn(prefix + "already reading " + std::to_string(kMaxArgumentReaders) + " arguments; closed");
        throw std::runtime_error("too many arguments in flight");
    }
    ++argumentReaders_;
    // The guard gives the slot back on every exit, including the throws from a timeout or
    // truncation.
    struct Reader {
        int &readers;
        ~Reader() { --readers; }
    } reader{argumentReaders_};
    auto argument = co_await withTimeout(readGrowing(socket, size), kArgumentTimeout);
    if (!argument) throw std::runtime_error("argument truncated");
    co_return std::move(*argument);
}

awaitable<void> CommandServer::session(tcp::socket socket, std::uint64_t id) {
    ++core_.sessions;
    // Decrements the session count however the coroutine ends.
    struct Count {
        Core &core;
        ~Count() { --core.sessions; }
    } count{core_};
    const std::string prefix = "command[" + std::to_string(id) + "]: ";
    try {
        std::uint8_t command = 0xff;
        if (!co_await readFully(socket, &command, 1, kCommandTimeout)) {
            logDebug(prefix + "no command received; closed");
            co_return;
        }
        // Before anything is answered or any argument read: the channel runs delay tests and
        // shows the log, for the client's user only. The check follows the command byte, because
        // under Wine a peer's socket shows its owning process only once the peer has used it.
        const PeerCheck peer = checkPeerUser(socket);
        if (!peer.sameUser) {
            asio::error_code ignored;
            const tcp::endpoint from = socket.remote_endpoint(ignored);
            logWarn("command channel: " + from.address().to_string() + ":" + std::to_string(from.port()) +
                    " refused, not the core's user (" + peer.detail + ")");
            socket.close(ignored);
            co_return;
        }
        switch (command) {
        case Log: {
            json lines = json::array();
            for (std::string &line : Log::instance().recent()) lines.push_back(std::move(line));
            // Invalid UTF-8 is replaced rather than making dump throw.
            co_await writeFrame(socket, lines.dump(-1, ' ', false, json::error_handler_t::replace));
            break;
        }
        case Status:
            co_await streamStatus(socket);
            break;
        case VpnState:
            co_await streamState(socket);
            break;
        case Ping: {
            // Ping's argument is optional and may be absent after the 500 ms wait.
            const auto argument = co_await readArgument(socket, kOptionalArgumentWait, prefix);
            co_await writeFrame(socket, co_await ping(argument));
            break;
        }
        case TcpPing: {
            const auto argument = co_await readArgument(socket, kCommandTimeout, prefix);
            // If no argument arrives, the argument defaults to an empty list.
            co_await writeFrame(socket, co_await tcpPing(argument.value_or("[]")));
            break;
        }
        case PingAll: {
            const auto argument = co_await readArgument(socket, kCommandTimeout, prefix);
            // Lets pingAll write any number of frames to this socket.
            auto send = [&socket](std::string payload) -> awaitable<void> { co_await writeFrame(socket, payload); };
            co_await pingAll(argument.value_or("{}"), send);
            break;
        }
        default:
            logWarn(prefix + "unknown command " + std::to_string(command) + "; closed");
            break;
        }
    } catch (const std::exception &error) {
        logDebug(prefix + "closed: " + error.what());
    }
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

awaitable<void> CommandServer::streamState(tcp::socket &socket) {
    // A timer set to the far future serves as the wakeup: the wait ends only when something
    // holding watcher.wake changes or cancels it.
    asio::steady_timer wake(io_, std::chrono::steady_clock::time_point::max());
    StateWatcher watcher;
    watcher.wake = &wake;
    // The current state is queued before registering, so the client's first frame is sent at once.
    watcher.frames.push_back(core_.state());
    core_.addWatcher(&watcher);
    struct Unregister {
        Core &core;
        StateWatcher *watcher;
        // Unregisters the watcher before the watcher and timer go out of scope, on any exit.
        ~Unregister() { core.removeWatcher(watcher); }
    } unregister{core_, &watcher};
    auto writer = [&]() -> awaitable<void> {
        while (true) {
            while (!watcher.frames.empty()) {
                const std::string frame = std::move(watcher.frames.front());
                watcher.frames.pop_front();
                co_await writeFrame(socket, frame);
            }
            // Re-armed after each drain, so the next wait lasts until another wakeup.
            wake.expires_at(std::chrono::steady_clock::time_point::max());
            co_await wake.async_wait(noThrow);
        }
    };
    // Whichever finishes first cancels the other: a closed client ends the writer, and a failed
    // write ends the stream.
    co_await (writer() || untilClosed(socket));
}

awaitable<void> CommandServer::streamStatus(tcp::socket &socket) {
    auto writer = [&]() -> awaitable<void> {
        json last;
        std::uint64_t lastUp = 0, lastDown = 0;
        bool first = true;
        asio::steady_timer tick(io_);
        while (true) {
            json status = core_.statusSnapshot();
            const std::uint64_t up = status["uplink_total"], down = status["downlink_total"];
            // Rates per tick are derived from the totals: lastUp 1000 and up 1500 give 500; if the
            // total falls, min makes the rate 0 instead of wrapping.
            status["uplink"] = first ? 0 : up - std::min(up, lastUp);
            status["downlink"] = first ? 0 : down - std::min(down, lastDown);
            lastUp = up;
            lastDown = down;
            first = false;
            // Frames go out only on change, so an idle core sends nothing new each tick.
            if (status != last) {
                co_await writeFrame(socket, status.dump());
                last = status;
            }
            tick.expires_after(1s);
            co_await tick.async_wait(useAwaitable);
        }
    };
    co_await (writer() || untilClosed(socket));
}

}  // namespace nimbra::ostrel
