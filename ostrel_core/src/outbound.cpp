/*
 * Builds the outbound connectors from a sing-box style JSON list and dials TCP streams and UDP
 * flows through them. The connectors are direct, block, refusing placeholders for unsupported
 * setups, Shadowsocks over TCP and its UDP relay, and selector or urltest groups that forward to
 * one chosen member. The Outbounds constructor creates each entry through makeOutbound and indexes
 * it by tag. It then links the groups to their members and rejects any loop among groups.
 * connectTcp and resolveUdp resolve names in the same order: an address literal as it is, then the
 * process-wide HostLookup installed by setHostLookup, then the system resolver. Sockets come from
 * openTcpSocket or openUdpSocket, which call markOutbound on them.
 */
#include "outbound.h"

#include "log.h"
#include "shadowsocks.h"
#include "socket_mark.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

namespace nimbra::ostrel {

namespace {

// ICMP errors reach a UDP socket as refused or reset receives; the flow itself goes on.
bool passingUdpError(const asio::error_code &error) {
    // True only for these three codes. The receive loops then wait for the next datagram instead
    // of ending the flow; message_size covers a datagram larger than the caller's buffer.
    return error == asio::error::connection_refused || error == asio::error::connection_reset ||
           error == asio::error::message_size;
}

// Thrown when the socket was closed under a pending or about-to-start operation, so callers see
// the same code that close() gives an operation already in progress.
[[noreturn]] void throwAborted() { throw std::system_error(asio::error::operation_aborted); }

// A peer's address as the rest of the core writes it: IPv4 senders on a dual-stack
// socket come back as plain IPv4.
asio::ip::address plainAddress(const asio::ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// Resolves a UDP destination the way connectTcp resolves a TCP one: address literals
// as they are, names through the running configuration's DNS or else the system
// resolver, all the answers in their order.
awaitable<std::vector<udp::endpoint>> resolveUdp(const Destination &destination) {
    // A literal skips resolution entirely and yields exactly one endpoint.
    if (const auto address = destination.address()) co_return std::vector<udp::endpoint>{{*address, destination.port}};
    // A copy of the installed lookup; it is empty when none was set. An empty answer from it is an
    // error, not a fall-through to the system resolver.
    if (const HostLookup lookup = hostLookup()) {
        std::vector<udp::endpoint> endpoints;
        for (const auto &address : co_await lookup(destination.host)) endpoints.emplace_back(address, destination.port);
        if (endpoints.empty()) throw DialError("cannot resolve " + destination.host + ": no address");
        co_return endpoints;
    }
    udp::resolver resolver(co_await asio::this_coro::executor);
    auto [error, results] = co_await resolver.async_resolve(destination.host, std::to_string(destination.port), noThrow);
    if (error) throw DialError("cannot resolve " + destination.host + ": " + error.message());
    std::vector<udp::endpoint> endpoints;
    for (const auto &entry : results) endpoints.push_back(entry.endpoint());
    // Every path either returns at least one endpoint or throws, so callers may take front()
    // without checking.
    if (endpoints.empty()) throw DialError("cannot resolve " + destination.host + ": no address");
    co_return endpoints;
}

// Turns the socket's system_error into a DialError, so a dial failure reaches callers as one
// exception type.
udp::socket openFlowSocket(const asio::any_io_executor &executor, udp protocol) {
    try {
        return openUdpSocket(executor, protocol);
    } catch (const std::system_error &error) {
        throw DialError(std::string("cannot open a UDP socket: ") + error.what());
    }
}

class DirectPacketConn final : public PacketConn {
public:
    DirectPacketConn(udp::socket socket, bool v6) : socket_(std::move(socket)), v6_(v6) {}

    awaitable<void> send(const Destination &to, asio::const_buffer payload) override {
        // The check is repeated after the await, because close() may run while the name is being
        // resolved.
        if (!socket_.is_open()) throwAborted();
        const udp::endpoint target = co_await endpointFor(to);
        if (!socket_.is_open()) throwAborted();
        co_await socket_.async_send_to(payload, target, useAwaitable);
    }

    awaitable<std::pair<Destination, std::size_t>> receive(asio::mutable_buffer buffer) override {
        while (true) {
            if (!socket_.is_open()) throwAborted();
            udp::endpoint sender;
            auto [error, size] = co_await socket_.async_receive_from(buffer, sender, noThrow);
            if (!socket_.is_open()) throwAborted();
            // A passing error loops back to receive again; the sender and size from that attempt
            // are discarded.
            if (passingUdpError(error)) continue;
            if (error) throw std::system_error(error);
            // The payload is already in the caller's buffer; only the sender and byte count are
            // returned.
            co_return std::pair{Destination{plainAddress(sender.address()).to_string(), sender.port()}, size};
        }
    }

    void close() override {
        asio::error_code ignored;
        socket_.close(ignored);
    }

private:
    // A v6 flow reaches IPv4 through mapped addresses; a v4 flow cannot reach IPv6.
    awaitable<udp::endpoint> endpointFor(const Destination &to) {
        // Candidates come from a literal, the per-flow cache, or resolution, in that order; the
        // cache holds the address chosen on an earlier send.
        std::vector<udp::endpoint> candidates;
        if (const auto address = to.address()) {
            candidates.emplace_back(*address, to.port);
        } else if (const auto cached = names_.find(to.host); cached != names_.end()) {
            candidates.emplace_back(cached->second, to.port);
        } else {
            candidates = co_await resolveUdp(to);
        }
        std::optional<udp::endpoint> chosen;
        for (const udp::endpoint &candidate : candidates) {
            if (candidate.address().is_v6() == v6_) {
                chosen = candidate;
                break;
            }
            if (v6_ && !chosen) chosen = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, candidate.address().to_v4()), to.port);
        }
        if (!chosen) throw DialError("cannot send to " + to.text() + " from an IPv4 flow");
        if (!to.address()) {
            // A flow talks to few names; the bound only guards against one that does not.
            if (names_.size() >= 64) names_.clear();
            names_[to.host] = chosen->address();
        }
        co_return *chosen;
    }

    udp::socket socket_;
    bool v6_;
    std::map<std::string, asio::ip::address> names_;
};

class DirectOutbound final : public Outbound {
public:
    using Outbound::Outbound;
    awaitable<std::unique_ptr<ProxyStream>> dial(const Destination &destination, asio::const_buffer initial) override {
        // The initial bytes are written only after the connection is up, in one writeAll.
        auto stream = std::make_unique<TcpStream>(co_await connectTcp(destination.host, destination.port));
        if (initial.size() > 0) co_await stream->writeAll(initial);
        co_return stream;
    }

    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination &firstDestination) override {
        // Only the first resolved endpoint picks the socket's family; endpointFor later maps IPv4
        // destinations onto a v6 socket.
        const udp::endpoint first = (co_await resolveUdp(firstDestination)).front();
        udp::socket socket = openFlowSocket(co_await asio::this_coro::executor, first.protocol());
        if (first.protocol() == udp::v6()) {
            asio::error_code ignored;  // not every system lets a v6 socket reach IPv4
            // Turning v6_only off is what lets the mapped IPv4 endpoints from endpointFor be sent
            // from this v6 socket.
            socket.set_option(asio::ip::v6_only(false), ignored);
        }
        // Bound now, so that replies can arrive before the first send returns.
        asio::error_code error;
        // Port 0 lets the system pick an ephemeral port.
        socket.bind(udp::endpoint(first.protocol(), 0), error);
        if (error) throw DialError("cannot open a UDP socket: " + error.message());
        co_return std::make_unique<DirectPacketConn>(std::move(socket), first.protocol() == udp::v6());
    }
};

class BlockOutbound final : public Outbound {
public:
    using Outbound::Outbound;
    // The co_return after the throw makes this a coroutine, so the DialError is raised to whoever
    // awaits the dial rather than at the call.
    awaitable<std::unique_ptr<ProxyStream>> dial(const Destination &, asio::const_buffer) override {
        throw DialError("blocked by outbound \"" + shownTag() + "\"");
        co_return nullptr;
    }
    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination &) override {
        throw DialError("blocked by outbound \"" + shownTag() + "\"");
        co_return nullptr;
    }
    // Reported false so that callers can tell this outbound never sends anything.
    bool carriesTraffic() const override { return false; }
};

// Known protocol, no implementation here: refuses every connection so that nothing
// meant for the proxy ever leaves directly.
class UnsupportedOutbound final : public Outbound {
public:
    // The server is kept only so that server() can report it, even though nothing is ever dialled.
    UnsupportedOutbound(std::string tag, std::string type, std::optional<Destination> server)
        : Outbound(std::move(tag), std::move(type)), server_(std::move(server)) {}
    awaitable<std::unique_ptr<ProxyStream>> dial(const Destination &, asio::const_buffer) override {
        // The message gains the reason in parentheses when one was set, e.g. type shadowsocks with
        // reason "detour" reads "shadowsocks (detour)".
        throw UnsupportedProtocol(reason_.empty() ? type() : type() + " (" + reason_ + ")");
        co_return nullptr;
    }
    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination &) override {
        throw UnsupportedProtocol(reason_.empty() ? type() : type() + " (" + reason_ + ")");
        co_return nullptr;
    }
    bool carriesTraffic() const override { return false; }
    std::optional<Destination> server() const override { return server_; }
    void setReason(std::string reason) { reason_ = std::move(reason); }

private:
    std::optional<Destination> server_;
    std::string reason_;
};

// Wraps a transport stream, sealing writes with encoder_ and opening reads with decoder_; the
// stream owns the transport and passes shutdown and close on to it.
class ShadowsocksStream final : public ProxyStream {
public:
    ShadowsocksStream(std::unique_ptr<ProxyStream> inner, ss::Method method, const std::vector<std::uint8_t> &key)
        : inner_(std::move(inner)), encoder_(method, key), decoder_(method, key),
          // Uninitialised: an idle connection keeps only the pages its reads have filled.
          raw_(std::make_unique_for_overwrite<std::uint8_t[]>(kRawSize)) {}

    awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override {
        // The loop runs until decoded plaintext is pending, because one raw read may not complete
        // a chunk and so feed may add nothing to plain_.
        while (plainOffset_ == plain_.size()) {
            plain_.clear();
            plainOffset_ = 0;
            const std::size_t size = co_await inner_->readSome(asio::buffer(raw_.get(), kRawSize));
            // End of the transport ends the stream, even if the decoder still held part of a
            // chunk.
            if (size == 0) co_return 0;
            decoder_.feed(raw_.get(), size, plain_);
        }
        // Copies as much as fits; the rest stays in plain_ and is returned by later calls through
        // plainOffset_.
        const std::size_t size = std::min(buffer.size(), plain_.size() - plainOffset_);
        std::memcpy(buffer.data(), plain_.data() + plainOffset_, size);
        plainOffset_ += size;
        co_return size;
    }

    awaitable<void> writeAll(asio::const_buffer buffer) override {
        // sealed_ is reused across writes, so two writeAll calls on one stream must not overlap.
        sealed_.clear();
        encoder_.encode(static_cast<const std::uint8_t *>(buffer.data()), buffer.size(), sealed_);
        co_await inner_->writeAll(asio::buffer(sealed_));
    }

    // The address header (and the first bytes) go out as the first chunk.
    awaitable<void> open(const Destination &destination, asio::const_buffer initial) {
        // dial calls open before handing the stream out, so the address header is the first
        // plaintext the encoder seals, and the initial bytes share that chunk.
        std::vector<std::uint8_t> first = ss::addressHeader(destination.host, destination.port);
        const auto *bytes = static_cast<const std::uint8_t *>(initial.data());
        first.insert(first.end(), bytes, bytes + initial.size());
        co_await writeAll(asio::buffer(first));
    }

    void shutdownWrite() override { inner_->shutdownWrite(); }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<ProxyStream> inner_;
    ss::Encoder encoder_;
    ss::Decoder decoder_;
    static constexpr std::size_t kRawSize = 64 * 1024;
    std::unique_ptr<std::uint8_t[]> raw_;
    std::vector<std::uint8_t> plain_;
    std::size_t plainOffset_ = 0;
    std::vector<std::uint8_t> sealed_;
};

// The UDP relay of Shadowsocks: one socket connected to the server, every datagram
// sealed on its own with the destination's address in front.
class ShadowsocksPacketConn final : public PacketConn {
public:
    // The derived key is copied into the connection, so it stays valid apart from the outbound.
    ShadowsocksPacketConn(udp::socket socket, ss::Method method, const std::vector<std::uint8_t> &key, std::string tag)
        : socket_(std::move(socket)), method_(method), key_(key), tag_(std::move(tag)) {}

    awaitable<void> send(const Destination &to, asio::const_buffer payload) override {
        if (!socket_.is_open()) throwAborted();
        std::vector<std::uint8_t> plain;
        try {
            // Destinations that the address header cannot express surface as a DialError naming
            // the destination.
            plain = ss::addressHeader(to.host, to.port);
        } catch (const std::invalid_argument &error) {
            throw DialError("cannot send to " + to.text() + ": " + error.what());
        }
        const auto *bytes = static_cast<const std::uint8_t *>(payload.data());
        plain.insert(plain.end(), bytes, bytes + payload.size());
        // Each datagram is sealed on its own, with the header followed by the payload.
        const std::vector<std::uint8_t> packet = ss::sealPacket(method_, key_, plain);
        co_await socket_.async_send(asio::buffer(packet), useAwaitable);
    }

    // The sealed packet lands in `buffer` itself, then its datagram replaces it.
    awaitable<std::pair<Destination, std::size_t>> receive(asio::mutable_buffer buffer) override {
        while (true) {
            if (!socket_.is_open()) throwAborted();
            // The sealed packet is read into the caller's buffer; one larger than the buffer
            // counts as a passing error and is skipped.
            auto [error, size] = co_await socket_.async_receive(buffer, noThrow);
            if (!socket_.is_open()) throwAborted();
            if (passingUdpError(error)) continue;
            if (error) throw std::system_error(error);
            const auto plain = ss::openPacket(method_, key_, {static_cast<const std::uint8_t *>(buffer.data()), size});
            if (!plain) {
                drop("failed to open");
                continue;
            }
            const auto sender = ss::parseAddressHeader(*plain);
            if (!sender) {
                drop("had no readable address");
                continue;
            }
            // sender->size is the header length, so the payload after it is moved to the front of
            // the buffer and clipped to the buffer's size; the plaintext is a separate vector, so
            // the copy never overlaps.
            const std::size_t length = std::min(buffer.size(), plain->size() - sender->size);
            std::memcpy(buffer.data(), plain->data() + sender->size, length);
            co_return std::pair{Destination{sender->host, sender->port}, length};
        }
    }

    void close() override {
        asio::error_code ignored;
        socket_.close(ignored);
    }

private:
    // Anyone can send to the socket's port: a bad packet is skipped, never fatal. The log
    // line comes at powers of two so that a flood cannot fill the log.
    void drop(const char *why) {
        ++dropped_;
        // x & (x - 1) is zero only for powers of two: drops 1, 2, 4 and 8 are logged, while 3, 5,
        // 6 and 7 are not.
        if ((dropped_ & (dropped_ - 1)) == 0) {
            logDebug("outbound \"" + tag_ + "\": dropped a UDP packet that " + why + " (" + std::to_string(dropped_) + " dropped)");
        }
    }

    udp::socket socket_;
    ss::Method method_;
    std::vector<std::uint8_t> key_;
    std::string tag_;
    std::size_t dropped_ = 0;
};

// Dials the configured server and wraps the connection, or opens a UDP relay flow to it; networks_
// gates which of the two is allowed.
class ShadowsocksOutbound final : public Outbound {
public:
    // sing-box's "network": "tcp" or "udp" carries only that one.
    struct Networks {
        bool tcp = true;
        bool udp = true;
        bool udpOverTcp = false;
    };

    ShadowsocksOutbound(std::string tag, Destination server, ss::Method method, const std::string &password, Networks networks)
        : Outbound(std::move(tag), "shadowsocks"), server_(std::move(server)), method_(method),
          key_(ss::masterKey(password, ss::keySize(method))), networks_(networks) {}

    awaitable<std::unique_ptr<ProxyStream>> dial(const Destination &destination, asio::const_buffer initial) override {
        if (!networks_.tcp) throw DialError("outbound \"" + shownTag() + "\" carries no TCP");
        // The TCP connection goes to the Shadowsocks server; the real destination travels inside
        // the sealed stream.
        auto transport = std::make_unique<TcpStream>(co_await connectTcp(server_.host, server_.port));
        auto stream = std::make_unique<ShadowsocksStream>(std::move(transport), method_, key_);
        co_await stream->open(destination, initial);
        co_return stream;
    }

    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination &) override {
        if (!networks_.udp) throw DialError("outbound \"" + shownTag() + "\" carries no UDP");
        // Sent through a TCP stream by that option, which the server must speak too: never
        // sent as plain relay packets instead.
        if (networks_.udpOverTcp) throw UnsupportedProtocol("shadowsocks (udp_over_tcp)");
        // The server's first resolved address is used; there is no retry on the others for UDP.
        const udp::endpoint server = (co_await resolveUdp(server_)).front();
        udp::socket socket = openFlowSocket(co_await asio::this_coro::executor, server.protocol());
        // Connected, so the kernel passes on only what comes from the server.
        auto [error] = co_await socket.async_connect(server, noThrow);
        if (error) throw DialError("cannot reach " + server_.text() + " over UDP: " + error.message());
        // The tag is passed so that dropped-packet log lines name this outbound.
        co_return std::make_unique<ShadowsocksPacketConn>(std::move(socket), method_, key_, shownTag());
    }

    std::optional<Destination> server() const override { return server_; }

private:
    Destination server_;
    ss::Method method_;
    std::vector<std::uint8_t> key_;
    Networks networks_;
};

// Yields an empty string when the key is missing or not a string, so callers treat empty as
// absent.
std::string text(const json &object, const char *key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Both fields are required and the port must be an integer from 1 to 65535; "server_port": 70000
// or "8388" as a string gives nothing.
std::optional<Destination> serverOf(const json &config) {
    const std::string host = text(config, "server");
    const auto port = config.find("server_port");
    if (host.empty() || port == config.end() || !port->is_number_integer()) return std::nullopt;
    const long long value = port->get<long long>();
    if (value < 1 || value > 65535) return std::nullopt;
    return Destination{host, static_cast<std::uint16_t>(value)};
}

// Sums each number-unit pair: "1m30s" gives 60000 + 30000 = 90000 ms. Any malformed piece returns
// the fallback, as do an empty text and "-1s" or "1.5s". The nine-digit cap keeps stoll in range.
std::chrono::milliseconds parseDuration(const std::string &text, std::chrono::milliseconds fallback) {
    // Go-style durations as sing-box writes them: "300ms", "10s", "3m", "1h", "1m30s".
    std::chrono::milliseconds total{0};
    std::size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        std::size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        if (start == i || i - start > 9) return fallback;
        const long long value = std::stoll(text.substr(start, i - start));
        std::size_t unitStart = i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
        const std::string unit = text.substr(unitStart, i - unitStart);
        if (unit == "ms") total += std::chrono::milliseconds(value);
        else if (unit == "s") total += std::chrono::seconds(value);
        else if (unit == "m") total += std::chrono::minutes(value);
        else if (unit == "h") total += std::chrono::hours(value);
        else return fallback;
        any = true;
    }
    return any ? total : fallback;
}

// Accepts either a bare boolean or an object whose "enabled" is true; any other shape counts as
// off.
bool enabledOption(const json &config, const char *key) {
    const auto it = config.find(key);
    if (it == config.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (!it->is_object()) return false;
    const auto enabled = it->find("enabled");
    return enabled != it->end() && enabled->is_boolean() && enabled->get<bool>();
}

}  // namespace

// The default for outbounds that have no UDP path; as a coroutine it throws when awaited.
awaitable<std::unique_ptr<PacketConn>> Outbound::listenPacket(const Destination &) {
    throw DialError("outbound \"" + shownTag_ + "\" (" + type_ + ") carries no UDP");
    co_return nullptr;
}

GroupOutbound::GroupOutbound(std::string tag, std::string type, std::vector<std::string> members, std::string preferred)
    : Outbound(std::move(tag), std::move(type)), memberTags_(std::move(members)), preferred_(std::move(preferred)) {}

// chosen_ is only set by link, so a group that was never linked, or has no members, refuses every
// dial.
awaitable<std::unique_ptr<ProxyStream>> GroupOutbound::dial(const Destination &destination, asio::const_buffer initial) {
    if (!chosen_) throw DialError("group \"" + shownTag() + "\" has no member");
    co_return co_await chosen_->dial(destination, initial);
}

awaitable<std::unique_ptr<PacketConn>> GroupOutbound::listenPacket(const Destination &firstDestination) {
    if (!chosen_) throw DialError("group \"" + shownTag() + "\" has no member");
    co_return co_await chosen_->listenPacket(firstDestination);
}

// Resolves member tags to outbounds, throwing on an unknown tag or a group listing itself. chosen_
// starts as the first member and ends as the last member whose tag equals preferred_; with no
// match, the first stays.
void GroupOutbound::link(const std::map<std::string, Outbound *> &byTag) {
    members_.clear();
    for (const std::string &member : memberTags_) {
        const auto it = byTag.find(member);
        if (it == byTag.end()) throw std::runtime_error("outbound \"" + shownTag() + "\": member \"" + maskLink(member) + "\" does not exist");
        if (it->second == this) throw std::runtime_error("outbound \"" + shownTag() + "\" contains itself");
        members_.push_back(it->second);
    }
    chosen_ = members_.empty() ? nullptr : members_.front();
    for (Outbound *member : members_) {
        if (member->tag() == preferred_) chosen_ = member;
    }
}

// Dispatches on the "type" field. Unknown or unusable configurations become UnsupportedOutbound,
// so traffic meant for them fails instead of leaving directly.
std::unique_ptr<Outbound> makeOutbound(const json &config, const std::string &tag) {
    const std::string type = text(config, "type");
    if (type == "direct") return std::make_unique<DirectOutbound>(tag, type);
    if (type == "block") return std::make_unique<BlockOutbound>(tag, type);
    if (type == "selector" || type == "urltest") {
        std::vector<std::string> members;
        if (const auto it = config.find("outbounds"); it != config.end() && it->is_array()) {
            for (const json &member : *it) {
                if (member.is_string()) members.push_back(member.get<std::string>());
            }
        }
        auto group = std::make_unique<GroupOutbound>(tag, type, std::move(members), text(config, "default"));
        group->probeUrl = text(config, "url");
        // A missing or unparsable interval keeps the group's existing default.
        group->interval = parseDuration(text(config, "interval"), group->interval);
        if (const auto it = config.find("tolerance"); it != config.end() && it->is_number_integer()) {
            // Clamped to 0..60000 ms: 90000 becomes 60000 and -5 becomes 0.
            group->toleranceMs = static_cast<int>(std::clamp<long long>(it->get<long long>(), 0, 60'000));
        }
        return group;
    }
    const auto server = serverOf(config);
    if (type == "shadowsocks") {
        const auto method = ss::methodFromName(text(config, "method"));
        const std::string plugin = text(config, "plugin");
        // Only a known method, a valid server, no plugin and no detour give a working outbound.
        if (method && server && plugin.empty() && !config.contains("detour")) {
            const std::string network = text(config, "network");
            ShadowsocksOutbound::Networks networks;
            // "udp" disables TCP and "tcp" disables UDP; any other value, including none, allows
            // both.
            networks.tcp = network != "udp";
            networks.udp = network != "tcp";
            networks.udpOverTcp = enabledOption(config, "udp_over_tcp");
            return std::make_unique<ShadowsocksOutbound>(tag, *server, *method, text(config, "password"), networks);
        }
        auto unsupported = std::make_unique<UnsupportedOutbound>(tag, type, server);
        // Only one reason is kept, checked in this order: plugin, then method, then detour. A bad
        // or missing server leaves no reason.
        if (!plugin.empty()) unsupported->setReason("plugin " + plugin);
        else if (!method) unsupported->setReason("method " + text(config, "method"));
        else if (config.contains("detour")) unsupported->setReason("detour");
        return unsupported;
    }
    // An empty type is shown as "(none)" in the refusal message.
    return std::make_unique<UnsupportedOutbound>(tag, type.empty() ? std::string("(none)") : type, server);
}

Outbounds::Outbounds(const json &list) {
    if (list.is_array()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const json &config = list[i];
            std::string tag = text(config, "tag");
            // Untagged entries get their position as a tag, e.g. the fourth entry becomes
            // "outbound-3".
            if (tag.empty()) tag = "outbound-" + std::to_string(i);
            owned_.push_back(makeOutbound(config, tag));
            order_.push_back(owned_.back().get());
            // map::emplace keeps the first entry for a duplicate tag; a later one stays in order_
            // but cannot be found by tag.
            byTag_.emplace(tag, owned_.back().get());
        }
    }
    // sing-box adds a direct outbound when the list is empty; so does this core.
    if (order_.empty()) {
        owned_.push_back(makeOutbound(json{{"type", "direct"}}, "direct"));
        order_.push_back(owned_.back().get());
        byTag_.emplace("direct", owned_.back().get());
    }
    // Every group must be linked before the loop check, because that check walks members().
    for (GroupOutbound *group : groups("selector")) group->link(byTag_);
    for (GroupOutbound *group : groups("urltest")) group->link(byTag_);
    // A ring of groups would make every dial recurse without end.
    std::map<Outbound *, int> state;  // 1 while on the current path, 2 when done
    // Depth-first walk: reaching a node still marked 1 means a path led back to it. For example,
    // with A containing B and B containing A, visiting A reaches B and then A again, and the
    // constructor throws.
    std::function<void(Outbound *)> visit = [&](Outbound *outbound) {
        int &mark = state[outbound];
        if (mark == 2) return;
        if (mark == 1) throw std::runtime_error("outbound \"" + outbound->shownTag() + "\": groups form a loop");
        mark = 1;
        if (auto *group = dynamic_cast<GroupOutbound *>(outbound)) {
            for (Outbound *member : group->members()) visit(member);
        }
        state[outbound] = 2;
    };
    for (Outbound *outbound : order_) visit(outbound);
}

Outbound *Outbounds::find(const std::string &tag) const {
    const auto it = byTag_.find(tag);
    return it == byTag_.end() ? nullptr : it->second;
}

std::vector<GroupOutbound *> Outbounds::groups(const std::string &type) const {
    std::vector<GroupOutbound *> result;
    for (Outbound *outbound : order_) {
        // The static_cast holds because makeOutbound builds a GroupOutbound for exactly the
        // "selector" and "urltest" types.
        if (outbound->type() == type) result.push_back(static_cast<GroupOutbound *>(outbound));
    }
    return result;
}

// open throws system_error on failure; markOutbound runs before any connect, so the mark applies
// to the first packet.
tcp::socket openTcpSocket(const asio::any_io_executor &executor, tcp protocol) {
    tcp::socket socket(executor);
    socket.open(protocol);
    markOutbound(socket);
    return socket;
}

// One function-local slot for the whole process; hostLookup hands out a copy, so replacing the
// slot does not disturb a lookup already running.
HostLookup &hostLookupSlot() {
    static HostLookup lookup;
    return lookup;
}

HostLookup hostLookup() { return hostLookupSlot(); }
void setHostLookup(HostLookup lookup) { hostLookupSlot() = std::move(lookup); }

udp::socket openUdpSocket(const asio::any_io_executor &executor, udp protocol) {
    udp::socket socket(executor);
    socket.open(protocol);
    markOutbound(socket);
    return socket;
}

awaitable<tcp::socket> connectTcp(const std::string &host, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    asio::error_code literalError;
    // A literal host skips every resolver and gives one endpoint.
    const auto literal = asio::ip::make_address(host, literalError);
    if (!literalError) {
        endpoints.emplace_back(literal, port);
    } else if (const HostLookup lookup = hostLookup()) {
        for (const auto &address : co_await lookup(host)) endpoints.emplace_back(address, port);
        if (endpoints.empty()) throw DialError("cannot resolve " + host + ": no address");
    } else {
        tcp::resolver resolver(executor);
        auto [resolveError, results] = co_await resolver.async_resolve(host, std::to_string(port), noThrow);
        if (resolveError) throw DialError("cannot resolve " + host + ": " + resolveError.message());
        // An empty result leaves the loop below with nothing to try, which is reported as
        // host_not_found.
        for (const auto &entry : results) endpoints.push_back(entry.endpoint());
    }
    // Each address in turn, each on a socket of its own from openTcpSocket.
    asio::error_code connectError = asio::error::host_not_found;
    for (const auto &endpoint : endpoints) {
        try {
            tcp::socket socket = openTcpSocket(executor, endpoint.protocol());
            std::tie(connectError) = co_await socket.async_connect(endpoint, noThrow);
            if (!connectError) {
                // A failure here is caught below like a connect error, and the next address is
                // tried.
                socket.set_option(tcp::no_delay(true));
                co_return socket;
            }
        } catch (const std::system_error &error) {
            connectError = error.code();
        }
        // An aborted connect stops trying the remaining addresses; otherwise the last address's
        // error is the one reported.
        if (connectError == asio::error::operation_aborted) break;
    }
    throw DialError("cannot connect to " + Destination{host, port}.text() + ": " + connectError.message());
}

}  // namespace nimbra::ostrel
