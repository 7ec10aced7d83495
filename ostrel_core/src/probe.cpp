/*
 * Measures delay through outbounds and keeps urltest groups on their fastest member. `httpDelay`
 * turns a probe URL into a destination, a path and a Host header, dials through the outbound and
 * times from just before the dial to the first byte of the answer. For https, `TlsProbe` runs a
 * TLS client over the proxy stream, moving its output to the stream and the stream's input back
 * into it. `tcpDelay` times a direct TCP connect. `urlTest` runs `httpDelay` on each member under
 * a timeout and moves the group only when the current member fails or is slower than the best by
 * more than the tolerance.
 */
#include "probe.h"

#include "log.h"
#include "tls_client.h"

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
    // For a bracketed IPv6 host without a closing ']', the host is empty and the check below
    // rejects it.
    if (!authority.empty() && authority.front() == '[') host = authority.substr(1, close == std::string::npos ? 0 : close - 1);
    // A colon counts as a port separator only after the closing bracket, or anywhere when there
    // are no brackets.
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        if (authority.front() != '[') host = authority.substr(0, colon);
        try {
            // An empty or non-numeric port makes stoi throw, and so does a value outside 1..65535;
            // every one of these becomes the same DialError.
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

// TLS over any proxy stream: the client's output is written to the stream and what the
// stream delivers is fed back to it.
class TlsProbe {
public:
    // The client does no certificate check, so the handshake completes and gets timed whatever
    // certificate the server presents.
    TlsProbe(ProxyStream &stream, const std::string &serverName) : stream_(stream), tls_(TlsClient::create(serverName, TlsVerification::None)) {}

    // The output of each handshake step is flushed before waiting for more input, including the
    // last step, whose final flight must reach the server.
    awaitable<void> handshake() {
        while (true) {
            const bool done = tls_->handshake();
            co_await flush();
            if (done) co_return;
            co_await fill();
        }
    }
    awaitable<void> write(const std::string &text) {
        tls_->write(text);
        co_await flush();
    }
    // Pending output is flushed before each wait, because processing records can leave the client
    // with bytes to send that the server needs before it answers.
    awaitable<void> readFirstByte() {
        std::uint8_t byte;
        while (true) {
            if (tls_->read(&byte, 1) > 0) co_return;
            co_await flush();
            co_await fill();
        }
    }

private:
    awaitable<void> flush() {
        const std::string out = tls_->takeOutput();
        if (!out.empty()) co_await stream_.writeAll(asio::buffer(out));
    }
    // A read of zero bytes means the stream ended, so the handshake or answer can never complete.
    awaitable<void> fill() {
        std::uint8_t buffer[16 * 1024];
        const std::size_t size = co_await stream_.readSome(asio::buffer(buffer));
        if (size == 0) throw DialError("connection closed during TLS");
        tls_->receive(buffer, size);
    }

    ProxyStream &stream_;
    std::unique_ptr<TlsClient> tls_;
};

// The result is clamped to at least 1 ms, since 0 stands for a failed measurement.
int elapsedMs(std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<int>(std::max<long long>(ms, 1));  // 0 reads as "no result" on the client
}

}  // namespace

// The clock starts before the dial, so the delay includes the setup through the proxy and, for
// https, the TLS handshake.
awaitable<int> httpDelay(Outbound &outbound, const std::string &url) {
    const ProbeUrl probe = parseProbeUrl(url.empty() ? kDefaultProbeUrl : url);
    const std::string request = "GET " + probe.path + " HTTP/1.1\r\nHost: " + probe.hostHeader +
                                "\r\nUser-Agent: ostrel-probe\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    if (probe.tls) {
        // No data goes with the dial here: the request may only be sent inside TLS, after the
        // handshake.
        auto stream = co_await outbound.dial(probe.destination, asio::const_buffer());
        TlsProbe tls(*stream, probe.destination.host);
        co_await tls.handshake();
        co_await tls.write(request);
        co_await tls.readFirstByte();
        stream->close();
        co_return elapsedMs(start);
    }
    // For plain http, the request travels as the dial's initial data. One byte of the answer is
    // enough to stop the clock.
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

// `chosenDelay` stays 0 when the current member fails or is not among those measured. `best` stays
// null when every member fails, and then the group is left alone.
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
            logDebug("outbound/urltest[" + group.shownTag() + "]: " + member->shownTag() + ": " + error.what());
        }
        logDebug("outbound/urltest[" + group.shownTag() + "]: " + member->shownTag() + " = " +
                 (delay > 0 ? std::to_string(delay) + "ms" : std::string("failed")));
        if (member == group.chosen()) chosenDelay = delay;
        // Strictly faster only, so on a tie the member met first in `members()` wins.
        if (delay > 0 && delay < bestDelay) {
            best = member;
            bestDelay = delay;
        }
    }
    // Cancellation is checked again after the last measurement, so a round cancelled midway never
    // moves the group.
    if (cancelled() || !best || best == group.chosen()) co_return;
    // A working member within the tolerance of the best keeps its place.
    if (chosenDelay > 0 && chosenDelay - bestDelay <= group.toleranceMs) co_return;
    group.choose(best);
    logInfo("outbound/urltest[" + group.shownTag() + "]: selected " + best->shownTag() + " (" + std::to_string(bestDelay) + "ms)");
}

}  // namespace nimbra::ostrel
