#include "outbound.h"

#include "log.h"
#include "shadowsocks.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

namespace nimbra::ostrel {

namespace {

class DirectOutbound final : public Outbound {
public:
    using Outbound::Outbound;
    awaitable<std::unique_ptr<ProxyStream>> dial(const Destination &destination, asio::const_buffer initial) override {
        auto stream = std::make_unique<TcpStream>(co_await connectTcp(destination.host, destination.port));
        if (initial.size() > 0) co_await stream->writeAll(initial);
        co_return stream;
    }
};

class BlockOutbound final : public Outbound {
public:
    using Outbound::Outbound;
    awaitable<std::unique_ptr<ProxyStream>> dial(const Destination &, asio::const_buffer) override {
        throw DialError("blocked by outbound \"" + tag() + "\"");
        co_return nullptr;
    }
    bool carriesTraffic() const override { return false; }
};

// Known protocol, no implementation here: refuses every connection so that nothing
// meant for the proxy ever leaves directly.
class UnsupportedOutbound final : public Outbound {
public:
    UnsupportedOutbound(std::string tag, std::string type, std::optional<Destination> server)
        : Outbound(std::move(tag), std::move(type)), server_(std::move(server)) {}
    awaitable<std::unique_ptr<ProxyStream>> dial(const Destination &, asio::const_buffer) override {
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

class ShadowsocksStream final : public ProxyStream {
public:
    ShadowsocksStream(std::unique_ptr<ProxyStream> inner, ss::Method method, const std::vector<std::uint8_t> &key)
        : inner_(std::move(inner)), encoder_(method, key), decoder_(method, key) {
        raw_.resize(64 * 1024);
    }

    awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override {
        while (plainOffset_ == plain_.size()) {
            plain_.clear();
            plainOffset_ = 0;
            const std::size_t size = co_await inner_->readSome(asio::buffer(raw_));
            if (size == 0) co_return 0;
            decoder_.feed(raw_.data(), size, plain_);
        }
        const std::size_t size = std::min(buffer.size(), plain_.size() - plainOffset_);
        std::memcpy(buffer.data(), plain_.data() + plainOffset_, size);
        plainOffset_ += size;
        co_return size;
    }

    awaitable<void> writeAll(asio::const_buffer buffer) override {
        sealed_.clear();
        encoder_.encode(static_cast<const std::uint8_t *>(buffer.data()), buffer.size(), sealed_);
        co_await inner_->writeAll(asio::buffer(sealed_));
    }

    // The address header (and the first bytes) go out as the first chunk.
    awaitable<void> open(const Destination &destination, asio::const_buffer initial) {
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
    std::vector<std::uint8_t> raw_;
    std::vector<std::uint8_t> plain_;
    std::size_t plainOffset_ = 0;
    std::vector<std::uint8_t> sealed_;
};

class ShadowsocksOutbound final : public Outbound {
public:
    ShadowsocksOutbound(std::string tag, Destination server, ss::Method method, const std::string &password)
        : Outbound(std::move(tag), "shadowsocks"), server_(std::move(server)), method_(method),
          key_(ss::masterKey(password, ss::keySize(method))) {}

    awaitable<std::unique_ptr<ProxyStream>> dial(const Destination &destination, asio::const_buffer initial) override {
        auto transport = std::make_unique<TcpStream>(co_await connectTcp(server_.host, server_.port));
        auto stream = std::make_unique<ShadowsocksStream>(std::move(transport), method_, key_);
        co_await stream->open(destination, initial);
        co_return stream;
    }
    std::optional<Destination> server() const override { return server_; }

private:
    Destination server_;
    ss::Method method_;
    std::vector<std::uint8_t> key_;
};

std::string text(const json &object, const char *key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Destination> serverOf(const json &config) {
    const std::string host = text(config, "server");
    const auto port = config.find("server_port");
    if (host.empty() || port == config.end() || !port->is_number_integer()) return std::nullopt;
    const long long value = port->get<long long>();
    if (value < 1 || value > 65535) return std::nullopt;
    return Destination{host, static_cast<std::uint16_t>(value)};
}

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

}  // namespace

GroupOutbound::GroupOutbound(std::string tag, std::string type, std::vector<std::string> members, std::string preferred)
    : Outbound(std::move(tag), std::move(type)), memberTags_(std::move(members)), preferred_(std::move(preferred)) {}

awaitable<std::unique_ptr<ProxyStream>> GroupOutbound::dial(const Destination &destination, asio::const_buffer initial) {
    if (!chosen_) throw DialError("group \"" + tag() + "\" has no member");
    co_return co_await chosen_->dial(destination, initial);
}

void GroupOutbound::link(const std::map<std::string, Outbound *> &byTag) {
    members_.clear();
    for (const std::string &member : memberTags_) {
        const auto it = byTag.find(member);
        if (it == byTag.end()) throw std::runtime_error("outbound \"" + tag() + "\": member \"" + member + "\" does not exist");
        if (it->second == this) throw std::runtime_error("outbound \"" + tag() + "\" contains itself");
        members_.push_back(it->second);
    }
    chosen_ = members_.empty() ? nullptr : members_.front();
    for (Outbound *member : members_) {
        if (member->tag() == preferred_) chosen_ = member;
    }
}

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
        group->interval = parseDuration(text(config, "interval"), group->interval);
        if (const auto it = config.find("tolerance"); it != config.end() && it->is_number_integer()) {
            group->toleranceMs = static_cast<int>(std::clamp<long long>(it->get<long long>(), 0, 60'000));
        }
        return group;
    }
    const auto server = serverOf(config);
    if (type == "shadowsocks") {
        const auto method = ss::methodFromName(text(config, "method"));
        const std::string plugin = text(config, "plugin");
        if (method && server && plugin.empty() && !config.contains("detour")) {
            return std::make_unique<ShadowsocksOutbound>(tag, *server, *method, text(config, "password"));
        }
        auto unsupported = std::make_unique<UnsupportedOutbound>(tag, type, server);
        if (!plugin.empty()) unsupported->setReason("plugin " + plugin);
        else if (!method) unsupported->setReason("method " + text(config, "method"));
        else if (config.contains("detour")) unsupported->setReason("detour");
        return unsupported;
    }
    return std::make_unique<UnsupportedOutbound>(tag, type.empty() ? std::string("(none)") : type, server);
}

Outbounds::Outbounds(const json &list) {
    if (list.is_array()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const json &config = list[i];
            std::string tag = text(config, "tag");
            if (tag.empty()) tag = "outbound-" + std::to_string(i);
            owned_.push_back(makeOutbound(config, tag));
            order_.push_back(owned_.back().get());
            byTag_.emplace(tag, owned_.back().get());
        }
    }
    // sing-box adds a direct outbound when the list is empty; so does this core.
    if (order_.empty()) {
        owned_.push_back(makeOutbound(json{{"type", "direct"}}, "direct"));
        order_.push_back(owned_.back().get());
        byTag_.emplace("direct", owned_.back().get());
    }
    for (GroupOutbound *group : groups("selector")) group->link(byTag_);
    for (GroupOutbound *group : groups("urltest")) group->link(byTag_);
    // A ring of groups would make every dial recurse without end.
    std::map<Outbound *, int> state;  // 1 while on the current path, 2 when done
    std::function<void(Outbound *)> visit = [&](Outbound *outbound) {
        int &mark = state[outbound];
        if (mark == 2) return;
        if (mark == 1) throw std::runtime_error("outbound \"" + outbound->tag() + "\": groups form a loop");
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
        if (outbound->type() == type) result.push_back(static_cast<GroupOutbound *>(outbound));
    }
    return result;
}

awaitable<tcp::socket> connectTcp(const std::string &host, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolveError, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), noThrow);
    if (resolveError) throw DialError("cannot resolve " + host + ": " + resolveError.message());
    tcp::socket socket(executor);
    auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, noThrow);
    if (connectError) throw DialError("cannot connect to " + Destination{host, port}.text() + ": " + connectError.message());
    socket.set_option(tcp::no_delay(true));
    co_return socket;
}

}  // namespace nimbra::ostrel
