#include "instance.h"

#include "log.h"
#include "probe.h"
#include "sniff.h"

#include <sharelink/sharelink.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace nimbra::ostrel {

namespace {

constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr auto kHandshakeTimeout = 30s;
constexpr std::size_t kRelayBuffer = 64 * 1024;
constexpr auto kIdleTimeout = std::chrono::minutes(5);

enum class Kind { Socks5, HttpConnect, HttpPlain };

struct Handshake {
    Kind kind = Kind::HttpPlain;
    Destination destination;
    std::vector<std::uint8_t> initial;  // bytes for the destination (a rewritten request)
    std::string failure;                // set when the client is to be turned away
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// host:port with an optional [v6] form; the default port when none is given.
std::optional<Destination> parseAuthority(std::string_view text, std::uint16_t defaultPort) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            port = std::string(text.substr(close + 2));
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = std::string(text.substr(0, colon));
        port = std::string(text.substr(colon + 1));
    } else {
        host = std::string(text);
    }
    if (host.empty() || host.size() > 255) return std::nullopt;
    for (unsigned char c : host) {
        if (c <= ' ' || c == '/' || c == '@' || c >= 0x7f) return std::nullopt;
    }
    long value = defaultPort;
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
        value = std::stol(port);
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return Destination{host, static_cast<std::uint16_t>(value)};
}

awaitable<void> readExactly(tcp::socket &socket, void *data, std::size_t size) {
    co_await asio::async_read(socket, asio::buffer(data, size), useAwaitable);
}

bool credentialsMatch(const std::vector<std::pair<std::string, std::string>> &users, const std::string &user,
                      const std::string &password) {
    return std::any_of(users.begin(), users.end(), [&](const auto &entry) { return entry.first == user && entry.second == password; });
}

awaitable<Handshake> socks5Handshake(tcp::socket &socket, const std::vector<std::pair<std::string, std::string>> &users) {
    Handshake result;
    result.kind = Kind::Socks5;
    std::uint8_t header[2];
    co_await readExactly(socket, header, 2);  // version (already peeked as 5), method count
    std::vector<std::uint8_t> methods(header[1]);
    co_await readExactly(socket, methods.data(), methods.size());
    const std::uint8_t wanted = users.empty() ? 0x00 : 0x02;
    if (std::find(methods.begin(), methods.end(), wanted) == methods.end()) {
        const std::uint8_t refuse[2] = {5, 0xff};
        co_await asio::async_write(socket, asio::buffer(refuse), useAwaitable);
        result.failure = "no acceptable SOCKS authentication method";
        co_return result;
    }
    const std::uint8_t choice[2] = {5, wanted};
    co_await asio::async_write(socket, asio::buffer(choice), useAwaitable);
    if (wanted == 0x02) {
        std::uint8_t version[2];
        co_await readExactly(socket, version, 2);
        std::string user(version[1], '\0');
        co_await readExactly(socket, user.data(), user.size());
        std::uint8_t length;
        co_await readExactly(socket, &length, 1);
        std::string password(length, '\0');
        co_await readExactly(socket, password.data(), password.size());
        const bool ok = credentialsMatch(users, user, password);
        const std::uint8_t status[2] = {1, static_cast<std::uint8_t>(ok ? 0 : 1)};
        co_await asio::async_write(socket, asio::buffer(status), useAwaitable);
        if (!ok) {
            result.failure = "SOCKS authentication failed";
            co_return result;
        }
    }
    std::uint8_t request[4];
    co_await readExactly(socket, request, 4);
    if (request[0] != 5 || request[1] != 1) {
        const std::uint8_t unsupported[10] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
        co_await asio::async_write(socket, asio::buffer(unsupported), useAwaitable);
        result.failure = "SOCKS command " + std::to_string(request[1]) + " is not supported";
        co_return result;
    }
    std::string host;
    if (request[3] == 1) {
        asio::ip::address_v4::bytes_type bytes;
        co_await readExactly(socket, bytes.data(), bytes.size());
        host = asio::ip::address_v4(bytes).to_string();
    } else if (request[3] == 4) {
        asio::ip::address_v6::bytes_type bytes;
        co_await readExactly(socket, bytes.data(), bytes.size());
        host = asio::ip::address_v6(bytes).to_string();
    } else if (request[3] == 3) {
        std::uint8_t length;
        co_await readExactly(socket, &length, 1);
        host.resize(length);
        co_await readExactly(socket, host.data(), host.size());
    } else {
        result.failure = "SOCKS address type " + std::to_string(request[3]) + " is unknown";
        co_return result;
    }
    std::uint8_t port[2];
    co_await readExactly(socket, port, 2);
    result.destination = {host, static_cast<std::uint16_t>((port[0] << 8) | port[1])};
    if (host.empty() || result.destination.port == 0) result.failure = "SOCKS request without destination";
    co_return result;
}

awaitable<Handshake> httpHandshake(tcp::socket &socket, const std::vector<std::pair<std::string, std::string>> &users) {
    Handshake result;
    std::string head;
    std::size_t end = std::string::npos;
    char buffer[8192];
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        if (head.size() > kMaxRequestHead) {
            result.failure = "request head too large";
            co_return result;
        }
        const std::size_t size = co_await socket.async_read_some(asio::buffer(buffer), useAwaitable);
        head.append(buffer, size);
    }
    const std::string rest = head.substr(end + 4);
    head.resize(end);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string::npos || lastSpace == firstSpace) {
        result.failure = "malformed request line";
        co_return result;
    }
    const std::string method = requestLine.substr(0, firstSpace);
    const std::string target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string version = requestLine.substr(lastSpace + 1);

    std::vector<std::string> headers;
    bool authorised = users.empty();
    for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
        const std::size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        at = next;
        const std::string name = lower(line.substr(0, line.find(':')));
        if (name == "proxy-authorization") {
            const std::size_t basic = lower(line).find("basic ");
            if (basic != std::string::npos) {
                const auto decoded = sharelink::base64Decode(line.substr(basic + 6));
                const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
                if (colon != std::string::npos) {
                    authorised = authorised || credentialsMatch(users, decoded->substr(0, colon), decoded->substr(colon + 1));
                }
            }
            continue;
        }
        if (name == "proxy-connection" || name == "connection" || name == "keep-alive") continue;
        headers.push_back(std::move(line));
    }
    if (!authorised) {
        result.failure = "proxy authentication required";
        co_await asio::async_write(socket, asio::buffer(std::string_view(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n")), useAwaitable);
        co_return result;
    }
    if (method == "CONNECT") {
        result.kind = Kind::HttpConnect;
        auto destination = parseAuthority(target, 443);
        if (!destination) result.failure = "malformed CONNECT target";
        else result.destination = *destination;
        result.initial.assign(rest.begin(), rest.end());
        co_return result;
    }
    // A plain request names the whole URL; the server gets the path alone, and the
    // connection ends with the answer so that the next request is routed on its own.
    if (!lower(target).starts_with("http://")) {
        result.failure = "not a proxy request";
        co_return result;
    }
    const std::string afterScheme = target.substr(7);
    const std::size_t pathStart = afterScheme.find_first_of("/?");
    auto destination = parseAuthority(afterScheme.substr(0, pathStart), 80);
    if (!destination) {
        result.failure = "malformed request URL";
        co_return result;
    }
    result.destination = *destination;
    std::string path = pathStart == std::string::npos ? "/" : afterScheme.substr(pathStart);
    if (path.front() == '?') path = "/" + path;
    std::string rewritten = method + " " + path + " " + version + "\r\n";
    for (const std::string &header : headers) rewritten += header + "\r\n";
    rewritten += "Connection: close\r\n\r\n";
    rewritten += rest;
    result.initial.assign(rewritten.begin(), rewritten.end());
    co_return result;
}

awaitable<Handshake> handshake(tcp::socket &socket, const std::vector<std::pair<std::string, std::string>> &users) {
    std::uint8_t first = 0;
    co_await socket.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, useAwaitable);
    if (first == 5) co_return co_await socks5Handshake(socket, users);
    if (first == 4) {
        Handshake refused;
        refused.failure = "SOCKS4 is not supported";
        co_return refused;
    }
    co_return co_await httpHandshake(socket, users);
}

awaitable<void> reply(tcp::socket &socket, Kind kind, bool success, bool refusedByRule) {
    std::string_view text;
    static const std::uint8_t socksOk[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    static const std::uint8_t socksRule[10] = {5, 2, 0, 1, 0, 0, 0, 0, 0, 0};
    static const std::uint8_t socksRefused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    if (kind == Kind::Socks5) {
        const std::uint8_t *answer = success ? socksOk : refusedByRule ? socksRule : socksRefused;
        co_await asio::async_write(socket, asio::buffer(answer, 10), noThrow);
        co_return;
    }
    if (success) {
        if (kind == Kind::HttpConnect) text = "HTTP/1.1 200 Connection established\r\n\r\n";
    } else if (refusedByRule) {
        text = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
        text = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (!text.empty()) co_await asio::async_write(socket, asio::buffer(text), noThrow);
}

}  // namespace

struct Instance::Connection {
    tcp::socket *client = nullptr;
    ProxyStream *remote = nullptr;
};

Instance::Instance(asio::io_context &io, const json &config, const singbox_config::Options &options, Traffic &traffic)
    : io_(io), config_(config), traffic_(traffic) {
    outbounds_ = std::make_unique<Outbounds>(config.value("outbounds", json::array()));
    router_ = std::make_unique<Router>(config.value("route", json::object()), *outbounds_, options);
}

Instance::~Instance() = default;

void Instance::start() {
    for (const json &inbound : config_.value("inbounds", json::array())) {
        const std::string type = inbound.value("type", std::string());
        const std::string tag = inbound.value("tag", type);
        if (type == "tun") {
            logWarn("inbound/tun[" + tag + "]: no TUN device can be created by this core; running without it");
            continue;
        }
        if (type != "mixed" && type != "http" && type != "socks") {
            logWarn("inbound/" + type + "[" + tag + "]: inbound type not supported by this core; skipped");
            continue;
        }
        std::string listen = inbound.value("listen", std::string("127.0.0.1"));
        if (listen == "::" || listen.empty()) listen = "0.0.0.0";
        const int port = inbound.value("listen_port", 0);
        asio::error_code error;
        const auto address = asio::ip::make_address(listen, error);
        if (error) throw std::runtime_error("inbound/" + type + "[" + tag + "]: invalid listen address \"" + listen + "\"");
        auto entry = std::make_unique<Inbound>();
        entry->tag = tag;
        if (const auto users = inbound.find("users"); users != inbound.end() && users->is_array()) {
            for (const json &user : *users) {
                entry->users.emplace_back(user.value("username", std::string()), user.value("password", std::string()));
            }
        }
        entry->acceptor = std::make_unique<tcp::acceptor>(io_);
        const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
        entry->acceptor->open(endpoint.protocol(), error);
#ifndef _WIN32
        // Lets a restart take the port back at once; on Windows it would let others share it.
        if (!error) entry->acceptor->set_option(tcp::acceptor::reuse_address(true), error);
#endif
        if (!error) entry->acceptor->bind(endpoint, error);
        if (!error) entry->acceptor->listen(asio::socket_base::max_listen_connections, error);
        if (error) {
            throw std::runtime_error("inbound/" + type + "[" + tag + "]: cannot listen on " + listen + ":" +
                                     std::to_string(port) + ": " + error.message());
        }
        logInfo("inbound/" + type + "[" + tag + "]: tcp server started at " + listen + ":" +
                std::to_string(entry->acceptor->local_endpoint().port()));
        inbounds_.push_back(std::move(entry));
    }
    auto self = shared_from_this();
    for (auto &inbound : inbounds_) {
        asio::co_spawn(io_, [self, raw = inbound.get()]() { return self->acceptLoop(raw); }, asio::detached);
    }
    for (GroupOutbound *group : outbounds_->groups("urltest")) {
        asio::co_spawn(io_, [self, group]() { return self->urlTestLoop(group); }, asio::detached);
    }
}

void Instance::stop() {
    if (stopped_) return;
    stopped_ = true;
    asio::error_code ignored;
    for (auto &inbound : inbounds_) inbound->acceptor->close(ignored);
    for (Connection *connection : live_) {
        if (connection->client) connection->client->close(ignored);
        if (connection->remote) connection->remote->close();
    }
    for (asio::steady_timer *timer : timers_) timer->cancel();
}

awaitable<void> Instance::acceptLoop(Inbound *inbound) {
    auto self = shared_from_this();
    while (!stopped_) {
        auto [error, socket] = co_await inbound->acceptor->async_accept(noThrow);
        if (stopped_) break;
        if (error) {
            // Out of descriptors and the like: back off briefly instead of spinning.
            logError("inbound[" + inbound->tag + "]: accept failed: " + error.message());
            asio::steady_timer pause(io_, 100ms);
            timers_.insert(&pause);
            co_await pause.async_wait(noThrow);
            timers_.erase(&pause);
            continue;
        }
        const std::uint64_t id = nextId_++;
        asio::co_spawn(io_, [self, s = std::move(socket), inbound, id]() mutable { return self->serve(std::move(s), inbound, id); },
                       asio::detached);
    }
}

awaitable<void> Instance::serve(tcp::socket socket, Inbound *inbound, std::uint64_t id) {
    auto self = shared_from_this();
    Connection connection{&socket, nullptr};
    live_.insert(&connection);
    ++traffic_.connectionsIn;
    struct Cleanup {
        Instance *instance;
        Connection *connection;
        ~Cleanup() {
            instance->live_.erase(connection);
            --instance->traffic_.connectionsIn;
        }
    } cleanup{this, &connection};

    const std::string prefix = "[" + std::to_string(id) + "] inbound/mixed[" + inbound->tag + "]: ";
    std::string source = "?";
    asio::error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    if (!peerError) source = peer.address().to_string() + ":" + std::to_string(peer.port());
    socket.set_option(tcp::no_delay(true));

    std::optional<Handshake> shake;
    try {
        shake = co_await withTimeout(handshake(socket, inbound->users), kHandshakeTimeout);
    } catch (const std::exception &error) {
        logDebug(prefix + "handshake from " + source + " failed: " + error.what());
        co_return;
    }
    if (!shake) {
        logDebug(prefix + "handshake from " + source + " timed out");
        co_return;
    }
    if (!shake->failure.empty()) {
        logDebug(prefix + "refused " + source + ": " + shake->failure);
        co_return;
    }
    logDebug(prefix + "inbound connection from " + source + " to " + shake->destination.text());

    RouteInput input;
    input.destination = shake->destination;
    input.inbound = inbound->tag;
    bool replied = false;
    bool sniffed = false;
    std::size_t from = 0;
    RouteStep step;
    while (true) {
        step = router_->evaluate(input, from);
        from = step.next;
        if (step.kind == RouteStep::Kind::Sniff) {
            if (sniffed) continue;
            sniffed = true;
            // The client sends its first bytes only once it is told the tunnel is open. A
            // connection to a name is routed by that name, so it is not held up for them.
            if (shake->initial.empty() && input.destination.address()) {
                if (!replied) {
                    co_await reply(socket, shake->kind, true, false);
                    replied = true;
                }
                std::vector<std::uint8_t> first(16 * 1024);
                asio::steady_timer timer(io_, step.sniffTimeout);
                auto result = co_await (socket.async_read_some(asio::buffer(first), noThrow) || timer.async_wait(noThrow));
                if (result.index() == 0) {
                    auto [error, size] = std::get<0>(result);
                    if (error) {
                        logDebug(prefix + "closed by client before sending data");
                        co_return;
                    }
                    first.resize(size);
                    shake->initial = std::move(first);
                }
            }
            if (auto found = sniff(shake->initial)) {
                input.protocol = found->protocol;
                input.sniffedDomain = found->domain;
                logDebug(prefix + "sniffed protocol: " + found->protocol + (found->domain.empty() ? "" : ", domain: " + found->domain));
            }
            continue;
        }
        if (step.kind == RouteStep::Kind::Resolve) {
            if (!input.resolved && !input.destination.address()) {
                tcp::resolver resolver(io_);
                auto [error, results] = co_await resolver.async_resolve(input.destination.host, "0", noThrow);
                if (!error && !results.empty()) input.resolved = results.begin()->endpoint().address();
                logDebug(prefix + "resolved " + input.destination.host + " to " +
                         (input.resolved ? input.resolved->to_string() : std::string("nothing")));
            }
            continue;
        }
        break;
    }
    if (step.kind == RouteStep::Kind::Reject) {
        logDebug(prefix + "connection to " + shake->destination.text() + " rejected by " + step.rule);
        if (!replied) co_await reply(socket, shake->kind, false, true);
        co_return;
    }
    Outbound &outbound = *step.outbound;
    Outbound &effective = outbound.effective();
    logDebug(prefix + "match " + step.rule + " => outbound/" + outbound.type() + "[" + outbound.tag() + "]" +
             (&effective != &outbound ? " via " + effective.type() + "[" + effective.tag() + "]" : std::string()));

    std::unique_ptr<ProxyStream> remote;
    std::string failure;
    bool refused = false;
    try {
        remote = co_await outbound.dial(shake->destination, asio::buffer(shake->initial));
    } catch (const UnsupportedProtocol &error) {
        failure = std::string("refused: ") + error.what();
        refused = true;
    } catch (const std::exception &error) {
        failure = std::string("failed: ") + error.what();
    }
    if (!remote) {
        logError(prefix + "outbound/" + effective.type() + "[" + effective.tag() + "]: connection to " +
                 shake->destination.text() + " " + failure);
        if (!replied) co_await reply(socket, shake->kind, false, refused);
        co_return;
    }
    if (stopped_) co_return;
    connection.remote = remote.get();
    ++traffic_.connectionsOut;
    traffic_.uplinkTotal += shake->initial.size();
    logDebug(prefix + "outbound/" + effective.type() + "[" + effective.tag() + "]: outbound connection to " +
             shake->destination.text());
    if (!replied) co_await reply(socket, shake->kind, true, false);

    // A connection with no traffic either way for kIdleTimeout is closed, so that peers
    // that vanish without closing do not hold it for ever.
    auto lastActivity = std::chrono::steady_clock::now();
    auto upstream = [&]() -> awaitable<void> {
        std::vector<std::uint8_t> buffer(kRelayBuffer);
        while (true) {
            auto [error, size] = co_await socket.async_read_some(asio::buffer(buffer), noThrow);
            if (error == asio::error::eof) {
                remote->shutdownWrite();
                co_return;
            }
            if (error) throw std::system_error(error);
            lastActivity = std::chrono::steady_clock::now();
            co_await remote->writeAll(asio::buffer(buffer.data(), size));
            traffic_.uplinkTotal += size;
        }
    };
    auto downstream = [&]() -> awaitable<void> {
        std::vector<std::uint8_t> buffer(kRelayBuffer);
        while (true) {
            const std::size_t size = co_await remote->readSome(asio::buffer(buffer));
            if (size == 0) {
                asio::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            lastActivity = std::chrono::steady_clock::now();
            co_await asio::async_write(socket, asio::buffer(buffer.data(), size), useAwaitable);
            traffic_.downlinkTotal += size;
        }
    };
    // `||` ends on the first success, so the relay's failures are turned into results.
    auto relay = [&]() -> awaitable<std::string> {
        try {
            co_await (upstream() && downstream());
            co_return std::string("closed");
        } catch (const std::exception &error) {
            co_return std::string("ended: ") + error.what();
        }
    };
    auto idle = [&]() -> awaitable<void> {
        asio::steady_timer timer(io_);
        while (std::chrono::steady_clock::now() - lastActivity < kIdleTimeout) {
            timer.expires_at(lastActivity + kIdleTimeout);
            co_await timer.async_wait(useAwaitable);
        }
    };
    const auto outcome = co_await (relay() || idle());
    logDebug(prefix + "connection to " + shake->destination.text() + " " +
             (outcome.index() == 0 ? std::get<0>(outcome) : std::string("closed after being idle")));
    --traffic_.connectionsOut;
    connection.remote = nullptr;
    remote->close();
}

awaitable<void> Instance::urlTestLoop(GroupOutbound *group) {
    auto self = shared_from_this();
    while (!stopped_) {
        co_await urlTest(*group, 5s, [this] { return stopped_; });
        if (stopped_) break;
        asio::steady_timer timer(io_, group->interval);
        timers_.insert(&timer);
        co_await timer.async_wait(noThrow);
        timers_.erase(&timer);
    }
}

}  // namespace nimbra::ostrel
