/*
 * Guesses the protocol and target name of a connection from its first bytes. Over TCP the TLS,
 * HTTP and DNS-over-TCP readers are tried in that order, and over UDP the QUIC reader and then the
 * DNS reader. The first reader that recognises the bytes wins, and a recognised protocol may still
 * come back with an empty domain.
 */
#include "sniff.h"

#include "byte_reader.h"
#include "client_hello.h"
#include "dns_query.h"
#include "quic_initial.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace nimbra::ostrel {

namespace {

// Lower-cases ASCII letters byte by byte; the unsigned char cast keeps tolower defined for bytes
// above 127.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

std::optional<Sniffed> sniffTls(std::span<const std::uint8_t> bytes) {
    ByteReader r{bytes};
    if (r.read(1) != 0x16) return std::nullopt;  // handshake record
    r.skip(2);                                   // legacy version
    const std::uint64_t recordLength = r.read(2);
    if (!r.ok) return std::nullopt;
    // A record longer than what has arrived is cut to the bytes present, so a partial ClientHello
    // is still offered to the parser.
    const auto name = clientHelloServerName(r.take(std::min<std::uint64_t>(recordLength, r.remaining())));
    if (!name) return std::nullopt;
    return Sniffed{"tls", *name};
}

// DNS over TCP puts a 2-byte length before each message (RFC 1035, 4.2.2).
std::optional<Sniffed> sniffDnsOverTcp(std::span<const std::uint8_t> bytes) {
    ByteReader r{bytes};
    const std::uint64_t length = r.read(2);
    if (!r.ok) return std::nullopt;
    // whole tells the query parser whether the full message has arrived, since only the part
    // present is passed.
    const bool whole = r.remaining() >= length;
    const auto name = dnsQueryName(r.take(std::min<std::uint64_t>(length, r.remaining())), whole);
    if (!name) return std::nullopt;
    return Sniffed{"dns", *name};
}

std::optional<Sniffed> sniffDnsOverUdp(std::span<const std::uint8_t> datagram) {
    const auto name = dnsQueryName(datagram, true);
    if (!name) return std::nullopt;
    return Sniffed{"dns", *name};
}

// An Initial that authenticates is QUIC even when its CRYPTO frames do not start the
// ClientHello (a hello larger than one packet may be sent in any order): then no name.
std::optional<Sniffed> sniffQuic(std::span<const std::uint8_t> datagram) {
    std::optional<std::vector<std::uint8_t>> frames;
    try {
        frames = quic::openClientInitial(datagram);
    } catch (const std::runtime_error &) {
        return std::nullopt;  // the crypto backend failed: sniffing is best effort
    }
    if (!frames) return std::nullopt;
    const auto name = clientHelloServerName(quic::cryptoStreamStart(*frames));
    return Sniffed{"quic", name.value_or(std::string())};
}

std::optional<Sniffed> sniffHttp(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    static const char *const methods[] = {"GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
    if (std::none_of(std::begin(methods), std::end(methods), [&](const char *m) { return text.starts_with(m); })) {
        return std::nullopt;
    }
    // With no blank line yet, substr with npos keeps all the text, so the headers that have
    // arrived are still searched.
    const std::size_t headerEnd = text.find("\r\n\r\n");
    const std::string_view head = text.substr(0, headerEnd);
    std::size_t line = head.find("\r\n");
    // Lines are walked from the end of the request line. A header matches when its first five
    // bytes are "host:" in any case and at least one byte follows.
    while (line != std::string_view::npos) {
        const std::size_t next = head.find("\r\n", line + 2);
        const std::string_view header = head.substr(line + 2, next == std::string_view::npos ? next : next - line - 2);
        if (header.size() > 5 && lower(header.substr(0, 5)) == "host:") {
            std::string_view host = header.substr(5);
            while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
            while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
            // A bracketed IPv6 literal loses its brackets and port, so "[::1]:8080" gives "::1".
            // Otherwise everything from the last colon is cut, so "a.b:8080" gives "a.b".
            if (!host.empty() && host.front() == '[') {
                host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
            } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
                host = host.substr(0, colon);
            }
            return Sniffed{"http", lower(host)};
        }
        line = next;
    }
    // A request with a known method but no Host header still counts as HTTP, with an empty domain.
    return Sniffed{"http", {}};
}

}  // namespace

std::optional<Sniffed> sniff(std::span<const std::uint8_t> bytes, SniffTransport transport) {
    if (transport == SniffTransport::Udp) {
        if (auto quic = sniffQuic(bytes)) return quic;
        return sniffDnsOverUdp(bytes);
    }
    if (auto tls = sniffTls(bytes)) return tls;
    if (auto http = sniffHttp(bytes)) return http;
    return sniffDnsOverTcp(bytes);
}

}  // namespace nimbra::ostrel
