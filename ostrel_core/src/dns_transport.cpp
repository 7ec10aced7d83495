#include "dns_transport.h"

#include "dns_message.h"
#include "doh_exchange.h"
#include "stream_reader.h"
#include "system_dns_servers.h"
#include "tls_stream.h"

#include <deque>
#include <map>

namespace nimbra::ostrel {

namespace {

using Bytes = std::vector<std::uint8_t>;

// What pending exchanges hold open, so that close() ends them at once. Shared with the
// exchanges, which may outlive the transport's own call frames.
class OpenSet {
public:
    class Hold {
    public:
        Hold(std::shared_ptr<OpenSet> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}
        ~Hold() { set_->closers_.erase(id_); }
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        std::shared_ptr<OpenSet> set_;
        std::uint64_t id_;
    };

    static Hold hold(const std::shared_ptr<OpenSet> &set, std::function<void()> close) {
        const std::uint64_t id = set->nextId_++;
        set->closers_.emplace(id, std::move(close));
        return Hold(set, id);
    }
    bool closed() const { return closed_; }
    void closeAll() {
        closed_ = true;
        // A closer may end its exchange at once, which removes it from the map.
        const auto closers = closers_;
        for (const auto &[id, close] : closers) close();
    }

private:
    std::map<std::uint64_t, std::function<void()>> closers_;
    std::uint64_t nextId_ = 1;
    bool closed_ = false;
};

std::string timeoutText(std::chrono::steady_clock::duration timeout) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) + " ms";
}

// Whether `answer` is the response to `query`: its ID and question, or only its ID for
// a failure that carries no question.
bool answers(const Bytes &answer, const dns::Query &query) {
    const auto response = dns::parseResponse(answer);
    if (!response || response->id != query.id) return false;
    if (response->question) return response->question->sameAs(query.question);
    return response->rcode() != std::uint8_t(dns::Rcode::NoError);
}

dns::Query queryOf(const Bytes &query) {
    auto parsed = dns::parseQuery(query);
    if (!parsed) throw DialError("not a DNS query");
    return std::move(*parsed);
}

awaitable<std::vector<asio::ip::address>> serverAddresses(const std::string &host, const DnsDialer &dialer) {
    if (const auto literal = Destination{host, 0}.address()) co_return std::vector<asio::ip::address>{*literal};
    auto addresses = co_await dialer.resolve(host);
    if (addresses.empty()) throw DialError("DNS server " + host + " has no address");
    co_return addresses;
}

// TCP and TLS (the two-byte length framing of RFC 1035 4.2.2) and HTTPS. A finished
// connection waits idle for the next query, so that bursts of queries share one
// handshake.
class StreamTransport : public DnsTransport {
public:
    StreamTransport(std::string host, std::uint16_t port, std::string tlsName, DnsDialer dialer, std::shared_ptr<OpenSet> open)
        : host_(std::move(host)), port_(port), tlsName_(std::move(tlsName)), dialer_(std::move(dialer)), open_(std::move(open)) {}

    awaitable<Bytes> exchange(Bytes query) override {
        const dns::Query parsed = queryOf(query);
        // A kept connection may have been closed by the server meanwhile: a query that
        // fails on one goes once more on a new connection.
        for (int attempt = 0;; ++attempt) {
            if (open_->closed()) throw DialError("DNS server closed");
            bool reused = false;
            std::exception_ptr failure;
            std::optional<Bytes> answer;
            try {
                answer = co_await withTimeout(once(query, attempt == 0, reused), dialer_.timeout);
            } catch (...) {
                failure = std::current_exception();
            }
            if (answer && answers(*answer, parsed)) co_return std::move(*answer);
            if (reused && attempt == 0) continue;
            if (failure) std::rethrow_exception(failure);
            if (answer) throw DialError("answer from " + Destination{host_, port_}.text() + " does not match the query");
            throw DialError("no answer from " + Destination{host_, port_}.text() + " within " + timeoutText(dialer_.timeout));
        }
    }

    void close() override {
        open_->closeAll();
        for (auto &[stream, since] : idle_) stream->close();
        idle_.clear();
    }

protected:
    // One query and its answer on an open connection; `reusable` false when it cannot
    // carry another.
    virtual awaitable<Bytes> roundTrip(ProxyStream &stream, const Bytes &query, bool &reusable) {
        Bytes framed = {std::uint8_t(query.size() >> 8), std::uint8_t(query.size())};
        framed.insert(framed.end(), query.begin(), query.end());
        co_await stream.writeAll(asio::buffer(framed));
        StreamReader reader(stream);
        Bytes length;
        co_await reader.exact(2, length);
        Bytes answer;
        co_await reader.exact(std::size_t(length[0] << 8 | length[1]), answer);
        reusable = !reader.hasBuffered();
        co_return answer;
    }

    const std::string host_;
    const std::uint16_t port_;

private:
    static constexpr std::size_t kMaxIdle = 4;
    static constexpr auto kIdleLimit = std::chrono::seconds(10);

    awaitable<Bytes> once(const Bytes &query, bool mayReuse, bool &reused) {
        std::unique_ptr<ProxyStream> stream = mayReuse ? takeIdle() : nullptr;
        reused = stream != nullptr;
        if (!stream) stream = co_await open();
        const auto hold = OpenSet::hold(open_, [raw = stream.get()] { raw->close(); });
        bool reusable = false;
        Bytes answer = co_await roundTrip(*stream, query, reusable);
        if (reusable && !open_->closed()) {
            idle_.emplace_back(std::move(stream), std::chrono::steady_clock::now());
            if (idle_.size() > kMaxIdle) idle_.pop_front();
        }
        co_return answer;
    }

    std::unique_ptr<ProxyStream> takeIdle() {
        while (!idle_.empty()) {
            auto [stream, since] = std::move(idle_.back());
            idle_.pop_back();
            if (std::chrono::steady_clock::now() - since < kIdleLimit) return std::move(stream);
            stream->close();
        }
        return nullptr;
    }

    awaitable<std::unique_ptr<ProxyStream>> open() {
        const auto addresses = co_await serverAddresses(host_, dialer_);
        std::string failure;
        for (const auto &address : addresses) {
            // Named, not a temporary of the co_await: GCC 12 mishandles those.
            const Destination target{address.to_string(), port_};
            try {
                auto stream = co_await dialer_.outbound->dial(target, asio::const_buffer());
                if (tlsName_.empty()) co_return stream;
                auto tls = std::make_unique<TlsStream>(std::move(stream), TlsClient::create(tlsName_));
                co_await tls->handshake();
                co_return tls;
            } catch (const std::exception &error) {
                failure = error.what();
            }
        }
        throw DialError("DNS server " + Destination{host_, port_}.text() + ": " + failure);
    }

    const std::string tlsName_;
    const DnsDialer dialer_;
    std::shared_ptr<OpenSet> open_;
    std::deque<std::pair<std::unique_ptr<ProxyStream>, std::chrono::steady_clock::time_point>> idle_;
};

class HttpsTransport final : public StreamTransport {
public:
    HttpsTransport(const DnsServerConfig &config, DnsDialer dialer, std::shared_ptr<OpenSet> open)
        : StreamTransport(config.host, config.port, config.tlsServerName, std::move(dialer), std::move(open)), path_(config.path) {
        // The name the certificate is checked against is the one the server hosts.
        const std::string &name = config.tlsServerName;
        const std::string host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
        authority_ = port_ == 443 ? host : host + ":" + std::to_string(port_);
    }

private:
    awaitable<Bytes> roundTrip(ProxyStream &stream, const Bytes &query, bool &reusable) override {
        co_return co_await dohExchange(stream, authority_, path_, query, reusable);
    }

    std::string path_;
    std::string authority_;
};

// Plain DNS over UDP: the query is sent again once when no answer comes, and a
// truncated answer is asked again over TCP, as is everything when the detour carries no UDP.
class UdpTransport final : public DnsTransport {
public:
    UdpTransport(std::string host, std::uint16_t port, DnsDialer dialer, std::shared_ptr<OpenSet> open)
        : host_(host), port_(port), dialer_(dialer), open_(open), tcp_(std::move(host), port, {}, std::move(dialer), std::move(open)) {}

    awaitable<Bytes> exchange(Bytes query) override {
        const dns::Query parsed = queryOf(query);
        if (open_->closed()) throw DialError("DNS server closed");
        const auto addresses = co_await serverAddresses(host_, dialer_);
        const Destination server{addresses.front().to_string(), port_};
        std::unique_ptr<PacketConn> flow;
        try {
            flow = co_await dialer_.outbound->listenPacket(server);
        } catch (const DialError &) {
            // The detour carries no UDP: the same server over TCP through it.
        }
        if (!flow) co_return co_await tcp_.exchange(std::move(query));
        const auto hold = OpenSet::hold(open_, [raw = flow.get()] { raw->close(); });
        for (int attempt = 0; attempt < 2; ++attempt) {
            co_await flow->send(server, asio::buffer(query));
            auto answer = co_await withTimeout(receiveAnswer(*flow, parsed, addresses.front()), dialer_.timeout);
            if (!answer) continue;
            if (dns::parseResponse(*answer)->truncated()) {
                flow->close();
                co_return co_await tcp_.exchange(std::move(query));
            }
            co_return std::move(*answer);
        }
        throw DialError("no answer from " + server.text() + " within " + timeoutText(dialer_.timeout) + ", sent twice");
    }

    void close() override {
        open_->closeAll();
        tcp_.close();
    }

private:
    // Datagrams from elsewhere, late answers to another query and forged ones are passed over.
    static awaitable<Bytes> receiveAnswer(PacketConn &flow, const dns::Query &query, asio::ip::address server) {
        Bytes buffer(PacketConn::kMaxDatagram);
        while (true) {
            const auto [from, size] = co_await flow.receive(asio::buffer(buffer));
            const auto sender = from.address();
            if (sender && *sender != server) continue;
            Bytes answer(buffer.begin(), buffer.begin() + std::ptrdiff_t(size));
            if (answers(answer, query)) co_return answer;
        }
    }

    const std::string host_;
    const std::uint16_t port_;
    const DnsDialer dialer_;
    std::shared_ptr<OpenSet> open_;
    StreamTransport tcp_;
};

// The servers the operating system is set up with, read afresh for every query since
// they change as the machine moves between networks; asked over UDP in their order.
class LocalTransport final : public DnsTransport {
public:
    LocalTransport(DnsDialer dialer, std::shared_ptr<OpenSet> open) : dialer_(std::move(dialer)), open_(std::move(open)) {}

    awaitable<Bytes> exchange(Bytes query) override {
        const auto servers = systemDnsServers();
        if (servers.empty()) throw DialError("the system has no DNS servers");
        std::string failure;
        for (const auto &server : servers) {
            if (open_->closed()) throw DialError("DNS server closed");
            UdpTransport udp(server.to_string(), 53, dialer_, open_);
            try {
                co_return co_await udp.exchange(query);
            } catch (const std::exception &error) {
                failure = error.what();
            }
        }
        throw DialError("no system DNS server answered: " + failure);
    }

    void close() override { open_->closeAll(); }

private:
    const DnsDialer dialer_;
    std::shared_ptr<OpenSet> open_;
};

// "rcode://...": answered here, without records.
class RcodeTransport final : public DnsTransport {
public:
    explicit RcodeTransport(dns::Rcode rcode) : rcode_(rcode) {}
    awaitable<Bytes> exchange(Bytes query) override { co_return dns::buildAnswer(queryOf(query), rcode_); }
    void close() override {}

private:
    dns::Rcode rcode_;
};

}  // namespace

std::unique_ptr<DnsTransport> makeDnsTransport(const DnsServerConfig &config, DnsDialer dialer) {
    if (!config.served() || !config.problem.empty()) return nullptr;
    auto open = std::make_shared<OpenSet>();
    if (config.kind == "udp") return std::make_unique<UdpTransport>(config.host, config.port, std::move(dialer), std::move(open));
    if (config.kind == "tcp") return std::make_unique<StreamTransport>(config.host, config.port, std::string(), std::move(dialer), std::move(open));
    if (config.kind == "tls") {
        return std::make_unique<StreamTransport>(config.host, config.port, config.tlsServerName, std::move(dialer), std::move(open));
    }
    if (config.kind == "https") return std::make_unique<HttpsTransport>(config, std::move(dialer), std::move(open));
    if (config.kind == "local") return std::make_unique<LocalTransport>(std::move(dialer), std::move(open));
    if (config.kind == "rcode") return std::make_unique<RcodeTransport>(*config.rcodeAnswer());
    return nullptr;
}

}  // namespace nimbra::ostrel
