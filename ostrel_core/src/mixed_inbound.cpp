/*
 * Accepts TCP clients on one port and tells SOCKS5 clients from HTTP proxy clients by peeking at
 * their first byte. It then runs the matching handshake under a 30-second limit to learn the
 * destination and any bytes the client already sent after its request. start binds the acceptor
 * and spawns acceptLoop, which spawns one serve coroutine per connection, each holding a
 * shared_ptr to the inbound. serve hands the destination, the leftover bytes and a reply callback
 * to forwardTcp, which calls reply with the outcome so the client gets its protocol's success or
 * refusal answer. The stop signal closes the acceptor, which ends the loop.
 */
#include "mixed_inbound.h"

#include "log.h"

#include <algorithm>

namespace nimbra::ostrel {

namespace {

// Covers the whole handshake, from the peeked first byte through any login round trip to the
// parsed request; when it runs out, serve drops the client without a reply.
constexpr auto kHandshakeTimeout = 30s;

// Chosen by the handshake and kept for reply, which answers each kind differently; a plain HTTP
// request that opens gets nothing written by reply.
enum class Kind { Socks5, HttpConnect, HttpPlain };

// A non-empty failure means the client was turned away and the other fields are unused, since
// serve returns as soon as it sees one.
struct Handshake {
    Kind kind = Kind::HttpPlain;
    Destination destination;
    std::vector<std::uint8_t> initial;
    std::string failure;  // set when the client is turned away
};

// Reads until `parse` is done with the bytes, keeping what follows for the next step.
template <typename Parse>
awaitable<decltype(std::declval<Parse>()(std::span<const std::uint8_t>()))> readUntilParsed(
    tcp::socket &socket, std::vector<std::uint8_t> &pending, Parse parse) {
    // Each read is copied into pending, so the parser always sees everything received since the
    // last completed step.
    std::uint8_t buffer[8192];
    while (true) {
        // The parser runs before any read, so bytes left over from an earlier step, such as a
        // login sent together with the greeting, are parsed without waiting on the socket.
        auto parsed = parse(std::span<const std::uint8_t>(pending));
        if (parsed.status != ParseStatus::NeedMore) {
            // Only a completed parse drops its consumed bytes; on Invalid, pending is left as it
            // is, and every caller gives up on Invalid.
            if (parsed.status == ParseStatus::Done) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(parsed.consumed));
            co_return parsed;
        }
        // Throws on a read error or end of stream, so a client that closes mid-handshake ends up
        // in serve's catch and is only logged.
        const std::size_t size = co_await socket.async_read_some(asio::buffer(buffer), useAwaitable);
        pending.insert(pending.end(), buffer, buffer + size);
    }
}

// Runs the greeting, an optional login and the request in that order over one pending buffer, so
// bytes the client sent ahead are neither lost nor read twice.
awaitable<Handshake> socks5Handshake(tcp::socket &socket, const Credentials &users) {
    Handshake result;
    result.kind = Kind::Socks5;
    std::vector<std::uint8_t> pending;
    const auto greeting = co_await readUntilParsed(socket, pending, parseSocks5Greeting);
    if (greeting.status == ParseStatus::Invalid) {
        result.failure = greeting.failure;
        co_return result;
    }
    // With no users configured only method 0x00, which skips the login step, is accepted; with
    // users only 0x02 is accepted, so a client offering just the other method is refused.
    const std::uint8_t wanted = users.empty() ? 0x00 : 0x02;
    // greeting.value is the list of methods the client offered; the wanted one must be among them.
    if (std::find(greeting.value.begin(), greeting.value.end(), wanted) == greeting.value.end()) {
        const std::uint8_t refuse[2] = {5, 0xff};
        co_await asio::async_write(socket, asio::buffer(refuse), useAwaitable);
        result.failure = "no acceptable SOCKS authentication method";
        co_return result;
    }
    // The chosen method is sent before any login is read, because the client waits for it.
    const std::uint8_t choice[2] = {5, wanted};
    co_await asio::async_write(socket, asio::buffer(choice), useAwaitable);
    if (wanted == 0x02) {
        const auto login = co_await readUntilParsed(socket, pending, parseSocks5Login);
        // A malformed login counts as a failed one, so the client still gets a status reply rather
        // than a silent close.
        const bool ok = login.status == ParseStatus::Done && credentialsMatch(users, login.value.first, login.value.second);
        const std::uint8_t status[2] = {1, static_cast<std::uint8_t>(ok ? 0 : 1)};
        co_await asio::async_write(socket, asio::buffer(status), useAwaitable);
        if (!ok) {
            result.failure = "SOCKS authentication failed";
            co_return result;
        }
    }
    // Reads from the same pending buffer, so a request that arrived with the login is already
    // there.
    const auto request = co_await readUntilParsed(socket, pending, parseSocks5Request);
    if (request.status == ParseStatus::Invalid) {
        result.failure = request.failure;
        co_return result;
    }
    // Only command 1 is carried; any other command gets a fixed ten-byte refusal before the
    // connection is dropped.
    if (request.value.command != 1) {
        const std::uint8_t unsupported[10] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
        co_await asio::async_write(socket, asio::buffer(unsupported), useAwaitable);
        result.failure = "SOCKS command " + std::to_string(request.value.command) + " is not supported";
        co_return result;
    }
    result.destination = request.value.destination;
    // Whatever followed the request becomes the first data for the destination.
    result.initial = std::move(pending);
    co_return result;
}

// A single parse covers the whole proxy request including the credential check against users, and
// the parser itself supplies the initial bytes to forward.
awaitable<Handshake> httpHandshake(tcp::socket &socket, const Credentials &users) {
    Handshake result;
    std::vector<std::uint8_t> pending;
    auto parsed = co_await readUntilParsed(socket, pending, [&](std::span<const std::uint8_t> bytes) {
        return parseHttpProxyRequest(bytes, users);
    });
    if (parsed.status == ParseStatus::Invalid) {
        result.failure = parsed.failure;
        co_return result;
    }
    // An unauthorised request gets a 407 that asks for Basic credentials and closes the
    // connection, so the client must reconnect to retry.
    if (!parsed.value.authorised) {
        result.failure = "proxy authentication required";
        co_await asio::async_write(socket, asio::buffer(std::string_view(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n")), useAwaitable);
        co_return result;
    }
    // A CONNECT becomes a tunnel that reply later answers with 200; any other request is forwarded
    // as plain HTTP.
    result.kind = parsed.value.kind == HttpProxyKind::Connect ? Kind::HttpConnect : Kind::HttpPlain;
    result.destination = parsed.value.destination;
    result.initial = std::move(parsed.value.initial);
    co_return result;
}

// The first byte is peeked rather than read, so the chosen handshake still parses its message from
// the start.
awaitable<Handshake> handshake(tcp::socket &socket, const Credentials &users) {
    std::uint8_t first = 0;
    co_await socket.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, useAwaitable);
    // Byte 5 starts SOCKS5 and byte 4 is SOCKS4, which is refused without a reply; any other byte
    // is treated as HTTP.
    if (first == 5) co_return co_await socks5Handshake(socket, users);
    if (first == 4) {
        Handshake refused;
        refused.failure = "SOCKS4 is not supported";
        co_return refused;
    }
    co_return co_await httpHandshake(socket, users);
}

// Called through TcpRequest::reply once forwardTcp knows the outcome; noThrow discards write
// errors, so a client that already left does not raise an exception inside forwardTcp.
awaitable<void> reply(tcp::socket &socket, Kind kind, ClientReply outcome) {
    static const std::uint8_t socksOk[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    static const std::uint8_t socksRule[10] = {5, 2, 0, 1, 0, 0, 0, 0, 0, 0};
    static const std::uint8_t socksRefused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    // The three SOCKS answers are fixed ten-byte replies that differ only in their second byte.
    if (kind == Kind::Socks5) {
        const std::uint8_t *answer = outcome == ClientReply::Open ? socksOk
                                     : outcome == ClientReply::RefusedByRule ? socksRule : socksRefused;
        co_await asio::async_write(socket, asio::buffer(answer, 10), noThrow);
        co_return;
    }
    std::string_view text;
    if (outcome == ClientReply::Open) {
        if (kind == Kind::HttpConnect) text = "HTTP/1.1 200 Connection established\r\n\r\n";
    } else if (outcome == ClientReply::RefusedByRule) {
        text = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
        text = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    // text stays empty only for a plain HTTP request that opened.
    if (!text.empty()) co_await asio::async_write(socket, asio::buffer(text), noThrow);
}

}  // namespace

MixedInbound::MixedInbound(asio::io_context &io, const json &config, std::shared_ptr<ForwardContext> context)
    : io_(io), context_(std::move(context)), acceptor_(io) {
    type_ = config.value("type", std::string("mixed"));
    tag_ = config.value("tag", type_);
    listen_ = config.value("listen", std::string("127.0.0.1"));
    if (listen_ == "::" || listen_.empty()) listen_ = "0.0.0.0";
    port_ = config.value("listen_port", 0);
    // A users value that is not an array is ignored; an entry without a username or password gets
    // an empty string for it, and any entry at all switches SOCKS to requiring a login.
    if (const auto users = config.find("users"); users != config.end() && users->is_array()) {
        for (const json &user : *users) users_.emplace_back(user.value("username", std::string()), user.value("password", std::string()));
    }
}

// Must be called on an object already owned by a shared_ptr, because it calls shared_from_this.
void MixedInbound::start() {
    asio::error_code error;
    const auto address = asio::ip::make_address(listen_, error);
    if (error) throw std::runtime_error("inbound/" + type_ + "[" + tag_ + "]: invalid listen address \"" + listen_ + "\"");
    // Lets a restart take the port back at once.
    error = listenOn(acceptor_, tcp::endpoint(address, static_cast<std::uint16_t>(port_)), true);
    if (error) {
        throw std::runtime_error("inbound/" + type_ + "[" + tag_ + "]: cannot listen on " + listen_ + ":" +
                                 std::to_string(port_) + ": " + error.message());
    }
    // The logged port comes from the bound socket, so it shows the real port even when port_ is 0.
    logInfo("inbound/" + type_ + "[" + tag_ + "]: tcp server started at " + listen_ + ":" +
            std::to_string(acceptor_.local_endpoint().port()));
    // Closing the acceptor makes a pending async_accept complete with an error; the registration
    // is kept in registration_ next to the acceptor it closes.
    registration_ = context_->stop.onStop([this] {
        asio::error_code ignored;
        acceptor_.close(ignored);
    });
    asio::co_spawn(io_, [self = shared_from_this()] { return self->acceptLoop(); }, asio::detached);
}

// The stop signal is checked both before and after each accept; the second check makes the error
// from the closed acceptor end the loop instead of being logged and retried.
awaitable<void> MixedInbound::acceptLoop() {
    auto self = shared_from_this();
    while (!context_->stop.stopped()) {
        auto [error, socket] = co_await acceptor_.async_accept(noThrow);
        if (context_->stop.stopped()) break;
        if (error) {
            // Out of descriptors and the like: back off briefly instead of spinning.
            logError("inbound[" + tag_ + "]: accept failed: " + error.message());
            // The stop callback cancels this pause, so stopping does not wait out the 100 ms.
            asio::steady_timer pause(io_, 100ms);
            auto cancel = context_->stop.onStop([&pause] { pause.cancel(); });
            co_await pause.async_wait(noThrow);
            continue;
        }
        // Ids count from 1 for each inbound and only label log lines.
        const std::uint64_t id = nextId_++;
        // The socket moves into the coroutine, and self keeps the inbound alive while this
        // connection is served.
        asio::co_spawn(io_, [self, s = std::move(socket), id]() mutable { return self->serve(std::move(s), id); }, asio::detached);
    }
}

awaitable<void> MixedInbound::serve(tcp::socket socket, std::uint64_t id) {
    auto self = shared_from_this();
    const InboundConnection accepted(*context_, socket);

    const std::string prefix = "[" + std::to_string(id) + "] inbound/mixed[" + tag_ + "]: ";
    std::string source = "?";
    asio::error_code peerError;
    // A failed remote_endpoint leaves source as "?", and the same error_code absorbs a failure to
    // set no_delay; neither ends the connection.
    const auto peer = socket.remote_endpoint(peerError);
    if (!peerError) source = peer.address().to_string() + ":" + std::to_string(peer.port());
    socket.set_option(tcp::no_delay(true), peerError);

    std::optional<Handshake> shake;
    try {
        // withTimeout returns nullopt after kHandshakeTimeout and rethrows the handshake's
        // exceptions, such as a client closing mid-read, into the catch below.
        shake = co_await withTimeout(handshake(socket, users_), kHandshakeTimeout);
    } catch (const std::exception &error) {
        logDebug(prefix + "handshake from " + source + " failed: " + error.what());
        co_return;
    }
    if (!shake) {
        logDebug(prefix + "handshake from " + source + " timed out");
        co_return;
    }
    // Refusals were already answered inside the handshake wherever the protocol has an answer;
    // here they are only logged.
    if (!shake->failure.empty()) {
        logDebug(prefix + "refused " + source + ": " + shake->failure);
        co_return;
    }
    logDebug(prefix + "inbound connection from " + source + " to " + shake->destination.text());
    TcpRequest request;
    request.logPrefix = prefix;
    request.inbound = tag_;
    request.destination = shake->destination;
    request.initial = std::move(shake->initial);
    const Kind kind = shake->kind;
    // The callback holds socket by reference, so it must not be called after forwardTcp returns
    // and serve ends.
    request.reply = [&socket, kind](ClientReply outcome) { return reply(socket, kind, outcome); };
    co_await forwardTcp(*context_, socket, std::move(request));
}

}  // namespace nimbra::ostrel
