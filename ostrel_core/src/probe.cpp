#include "probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "log.h"

#include <limits>

namespace nimbra::ostrel {

namespace {

struct ProbeUrl {
    bool tls = false;
    Destination destination;
    std::string path = "/";
    std::string hostHeader;
};

ProbeUrl parseProbeUrl(const std::string &url) {
    ProbeUrl out;
    std::string rest;
    if (url.starts_with("http://")) rest = url.substr(7);
    else if (url.starts_with("https://")) {
        rest = url.substr(8);
        out.tls = true;
    } else {
        throw DialError("probe URL must be http or https");
    }
    const std::size_t slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) out.path = rest.substr(slash);
    if (!out.path.starts_with("/")) out.path = "/" + out.path;
    if (const std::size_t hash = out.path.find('#'); hash != std::string::npos) out.path.erase(hash);
    out.hostHeader = authority;
    std::uint16_t port = out.tls ? 443 : 80;
    std::string host = authority;
    const std::size_t close = authority.find(']');
    const std::size_t colon = authority.rfind(':');
    if (!authority.empty() && authority.front() == '[') host = authority.substr(1, close == std::string::npos ? 0 : close - 1);
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        if (authority.front() != '[') host = authority.substr(0, colon);
        try {
            const int value = std::stoi(authority.substr(colon + 1));
            if (value < 1 || value > 65535) throw std::out_of_range("port");
            port = static_cast<std::uint16_t>(value);
        } catch (const std::exception &) {
            throw DialError("probe URL has an invalid port");
        }
    }
    if (host.empty()) throw DialError("probe URL has no host");
    out.destination = {host, port};
    return out;
}

// TLS over any proxy stream through memory BIOs. Certificates are not checked: the
// probe measures a delay, it does not trust the answer.
class TlsProbe {
public:
    explicit TlsProbe(ProxyStream &stream) : stream_(stream) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
    }
    ~TlsProbe() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    TlsProbe(const TlsProbe &) = delete;
    TlsProbe &operator=(const TlsProbe &) = delete;

    awaitable<void> handshake(const std::string &serverName) {
        SSL_set_tlsext_host_name(ssl_, serverName.c_str());
        while (true) {
            const int result = SSL_do_handshake(ssl_);
            co_await flush();
            if (result == 1) co_return;
            if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) throw DialError("TLS handshake failed");
            co_await fill();
        }
    }
    awaitable<void> write(const std::string &text) {
        if (SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) throw DialError("TLS write failed");
        co_await flush();
    }
    awaitable<void> readFirstByte() {
        char byte;
        while (true) {
            const int result = SSL_read(ssl_, &byte, 1);
            if (result > 0) co_return;
            co_await flush();
            if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) throw DialError("TLS read failed");
            co_await fill();
        }
    }

private:
    awaitable<void> flush() {
        char buffer[16 * 1024];
        int size;
        while ((size = BIO_read(out_, buffer, sizeof buffer)) > 0) {
            co_await stream_.writeAll(asio::buffer(buffer, static_cast<std::size_t>(size)));
        }
    }
    awaitable<void> fill() {
        char buffer[16 * 1024];
        const std::size_t size = co_await stream_.readSome(asio::buffer(buffer));
        if (size == 0) throw DialError("connection closed during TLS");
        BIO_write(in_, buffer, static_cast<int>(size));
    }

    ProxyStream &stream_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *in_ = nullptr;
    BIO *out_ = nullptr;
};

int elapsedMs(std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<int>(std::max<long long>(ms, 1));  // 0 reads as "no result" on the client
}

}  // namespace

awaitable<int> httpDelay(Outbound &outbound, const std::string &url) {
    const ProbeUrl probe = parseProbeUrl(url.empty() ? kDefaultProbeUrl : url);
    const std::string request = "GET " + probe.path + " HTTP/1.1\r\nHost: " + probe.hostHeader +
                                "\r\nUser-Agent: ostrel-probe\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    if (probe.tls) {
        auto stream = co_await outbound.dial(probe.destination, asio::const_buffer());
        TlsProbe tls(*stream);
        co_await tls.handshake(probe.destination.host);
        co_await tls.write(request);
        co_await tls.readFirstByte();
        stream->close();
        co_return elapsedMs(start);
    }
    auto stream = co_await outbound.dial(probe.destination, asio::buffer(request));
    char byte;
    const std::size_t size = co_await stream->readSome(asio::buffer(&byte, 1));
    stream->close();
    if (size == 0) throw DialError("connection closed before an answer");
    co_return elapsedMs(start);
}

awaitable<int> tcpDelay(const Destination &destination) {
    const auto start = std::chrono::steady_clock::now();
    tcp::socket socket = co_await connectTcp(destination.host, destination.port);
    const int delay = elapsedMs(start);
    asio::error_code ignored;
    socket.close(ignored);
    co_return delay;
}

awaitable<void> urlTest(GroupOutbound &group, std::chrono::milliseconds timeout, std::function<bool()> cancelled) {
    Outbound *best = nullptr;
    int bestDelay = std::numeric_limits<int>::max();
    int chosenDelay = 0;
    for (Outbound *member : group.members()) {
        if (cancelled()) co_return;
        int delay = 0;
        try {
            if (auto measured = co_await withTimeout(httpDelay(*member, group.probeUrl), timeout)) delay = *measured;
        } catch (const std::exception &error) {
            logDebug("outbound/urltest[" + group.tag() + "]: " + member->tag() + ": " + error.what());
        }
        logDebug("outbound/urltest[" + group.tag() + "]: " + member->tag() + " = " +
                 (delay > 0 ? std::to_string(delay) + "ms" : std::string("failed")));
        if (member == group.chosen()) chosenDelay = delay;
        if (delay > 0 && delay < bestDelay) {
            best = member;
            bestDelay = delay;
        }
    }
    if (cancelled() || !best || best == group.chosen()) co_return;
    // A working member within the tolerance of the best keeps its place.
    if (chosenDelay > 0 && chosenDelay - bestDelay <= group.toleranceMs) co_return;
    group.choose(best);
    logInfo("outbound/urltest[" + group.tag() + "]: selected " + best->tag() + " (" + std::to_string(bestDelay) + "ms)");
}

}  // namespace nimbra::ostrel
