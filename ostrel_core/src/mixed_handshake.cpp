/*
 * Parses the mixed inbound's client handshakes, SOCKS5 greeting, login and request plus HTTP proxy
 * heads, from whatever bytes have arrived so far. Each parser returns NeedMore while the buffer is
 * too short, Done with the bytes consumed, or Invalid with a reason, and it keeps no state between
 * calls. The caller therefore keeps buffering and calls again, and for SOCKS it calls the
 * greeting, login and request parsers in that order on the bytes after each consumed part.
 * parseAuthority and credentialsMatch are shared by the SOCKS and HTTP paths for targets and
 * logins.
 */
#include "mixed_handshake.h"

#include <sharelink/sharelink.h>

#include <algorithm>
#include <cctype>

namespace nimbra::ostrel {

namespace {

// Casting through unsigned char keeps bytes at 0x80 and above from reaching tolower as negative
// values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Builds the Invalid result for any Parsed type; the value stays default and the reason goes into
// failure.
template <typename T>
Parsed<T> invalid(std::string why) {
    Parsed<T> result;
    result.status = ParseStatus::Invalid;
    result.failure = std::move(why);
    return result;
}

}  // namespace

// A login is accepted when any listed pair matches both user and password exactly; an empty list
// matches nothing.
bool credentialsMatch(const Credentials &users, std::string_view user, std::string_view password) {
    return std::any_of(users.begin(), users.end(), [&](const auto &entry) { return entry.first == user && entry.second == password; });
}

// The bracketed form takes the port only after "]:" ("[::1]:8080"), and "[::1]" uses defaultPort.
// Otherwise the text splits at the last colon, so "example.com:8443" gives port 8443.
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
    // The host may hold at most 255 bytes, with no spaces, control bytes, '/', '@' or bytes from
    // 0x7f up.
    if (host.empty() || host.size() > 255) return std::nullopt;
    for (unsigned char c : host) {
        if (c <= ' ' || c == '/' || c == '@' || c >= 0x7f) return std::nullopt;
    }
    long value = defaultPort;
    if (!port.empty()) {
        // The five-digit limit keeps stol in range, and the next check rejects 0 and anything
        // above 65535, such as "99999".
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
        value = std::stol(port);
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return Destination{host, static_cast<std::uint16_t>(value)};
}

// Example: 05 02 00 02 yields methods {0, 2} with 4 bytes consumed, while 05 02 00 is still
// NeedMore.
Parsed<std::vector<std::uint8_t>> parseSocks5Greeting(std::span<const std::uint8_t> bytes) {
    Parsed<std::vector<std::uint8_t>> result;
    if (bytes.size() < 2) return result;
    if (bytes[0] != 5) return invalid<std::vector<std::uint8_t>>("not a SOCKS5 greeting");
    const std::size_t count = bytes[1];
    if (bytes.size() < 2 + count) return result;
    result.status = ParseStatus::Done;
    result.value.assign(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(count));
    result.consumed = 2 + count;
    return result;
}

// Layout: version 1, user length, user, password length, password. 01 03 "bob" 02 "pw" gives
// ("bob", "pw") with 8 bytes consumed.
Parsed<std::pair<std::string, std::string>> parseSocks5Login(std::span<const std::uint8_t> bytes) {
    Parsed<std::pair<std::string, std::string>> result;
    if (bytes.size() < 2) return result;
    if (bytes[0] != 1) return invalid<std::pair<std::string, std::string>>("SOCKS login of an unknown version");
    const std::size_t userLength = bytes[1];
    if (bytes.size() < 3 + userLength) return result;
    const std::size_t passwordLength = bytes[2 + userLength];
    if (bytes.size() < 3 + userLength + passwordLength) return result;
    const char *text = reinterpret_cast<const char *>(bytes.data());
    result.status = ParseStatus::Done;
    result.value.first.assign(text + 2, userLength);
    result.value.second.assign(text + 3 + userLength, passwordLength);
    result.consumed = 3 + userLength + passwordLength;
    return result;
}

// Five bytes is the least that can be checked, since the domain form's length byte sits at offset
// 4.
Parsed<Socks5Request> parseSocks5Request(std::span<const std::uint8_t> bytes) {
    Parsed<Socks5Request> result;
    if (bytes.size() < 5) return result;
    if (bytes[0] != 5) return invalid<Socks5Request>("SOCKS request of an unknown version");
    std::size_t at = 4;
    std::string host;
    // Address type 1 is 4 IPv4 bytes, 4 is 16 IPv6 bytes and 3 is a length-prefixed name; each
    // case waits for its address plus the 2 port bytes.
    switch (bytes[3]) {
    case 1: {
        if (bytes.size() < at + 4 + 2) return result;
        asio::ip::address_v4::bytes_type v4;
        std::copy_n(bytes.begin() + 4, 4, v4.begin());
        host = asio::ip::address_v4(v4).to_string();
        at += 4;
        break;
    }
    case 4: {
        if (bytes.size() < at + 16 + 2) return result;
        asio::ip::address_v6::bytes_type v6;
        std::copy_n(bytes.begin() + 4, 16, v6.begin());
        host = asio::ip::address_v6(v6).to_string();
        at += 16;
        break;
    }
    case 3: {
        const std::size_t length = bytes[4];
        if (bytes.size() < at + 1 + length + 2) return result;
        host.assign(reinterpret_cast<const char *>(bytes.data()) + 5, length);
        at += 1 + length;
        break;
    }
    default:
        return invalid<Socks5Request>("SOCKS address type " + std::to_string(bytes[3]) + " is unknown");
    }
    result.value.command = bytes[1];
    // The port is big-endian: bytes 0x01 0xBB give 443.
    result.value.destination = {host, static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1])};
    result.consumed = at + 2;
    result.status = ParseStatus::Done;
    // A zero-length domain or port 0 turns an otherwise complete request into Invalid.
    if (host.empty() || result.value.destination.port == 0) return invalid<Socks5Request>("SOCKS request without destination");
    return result;
}

Parsed<HttpProxyRequest> parseHttpProxyRequest(std::span<const std::uint8_t> bytes, const Credentials &users) {
    Parsed<HttpProxyRequest> result;
    const std::string_view all(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    const std::size_t end = all.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // Without the blank line, the request stays NeedMore until the buffer passes 64 KiB.
        if (all.size() > kMaxRequestHead) return invalid<HttpProxyRequest>("request head too large");
        return result;
    }
    if (end > kMaxRequestHead) return invalid<HttpProxyRequest>("request head too large");
    const std::string_view rest = all.substr(end + 4);
    const std::string head(all.substr(0, end));
    const std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string::npos || lastSpace == firstSpace) return invalid<HttpProxyRequest>("malformed request line");
    const std::string method = requestLine.substr(0, firstSpace);
    const std::string target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string version = requestLine.substr(lastSpace + 1);

    HttpProxyRequest &request = result.value;
    std::vector<std::string> headers;
    // With no users configured every request is authorised, and otherwise only a matching Basic
    // login authorises it.
    request.authorised = users.empty();
    // at sits on the "\r\n" before each header line, so at + 2 is where that line starts and the
    // loop ends when no further "\r\n" is found.
    for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
        const std::size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        at = next;
        const std::string name = lower(line.substr(0, line.find(':')));
        if (name == "proxy-authorization") {
            // The "basic " scheme is searched case-insensitively, and the base64 after it must
            // decode to "user:password", split at the first colon.
            const std::size_t basic = lower(line).find("basic ");
            if (basic != std::string::npos) {
                const auto decoded = sharelink::base64Decode(line.substr(basic + 6));
                const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
                if (colon != std::string::npos) {
                    request.authorised = request.authorised ||
                                         credentialsMatch(users, decoded->substr(0, colon), decoded->substr(colon + 1));
                }
            }
            // The Proxy-Authorization header is dropped from the forwarded headers whether or not
            // it matched.
            continue;
        }
        if (name == "proxy-connection" || name == "connection" || name == "keep-alive") continue;
        headers.push_back(std::move(line));
    }
    // The whole buffer counts as consumed, because anything after the head is carried in initial.
    result.consumed = bytes.size();
    result.status = ParseStatus::Done;
    if (method == "CONNECT") {
        request.kind = HttpProxyKind::Connect;
        auto destination = parseAuthority(target, 443);
        if (!destination) return invalid<HttpProxyRequest>("malformed CONNECT target");
        request.destination = *destination;
        request.initial.assign(rest.begin(), rest.end());
        return result;
    }
    // A plain request names the whole URL; the server gets the path alone, and the
    // connection ends with the answer so that the next request is routed on its own.
    if (!lower(target).starts_with("http://")) return invalid<HttpProxyRequest>("not a proxy request");
    const std::string afterScheme = target.substr(7);
    const std::size_t pathStart = afterScheme.find_first_of("/?");
    auto destination = parseAuthority(afterScheme.substr(0, pathStart), 80);
    if (!destination) return invalid<HttpProxyRequest>("malformed request URL");
    request.kind = HttpProxyKind::Plain;
    request.destination = *destination;
    std::string path = pathStart == std::string::npos ? "/" : afterScheme.substr(pathStart);
    if (path.front() == '?') path = "/" + path;
    std::string rewritten = method + " " + path + " " + version + "\r\n";
    for (const std::string &header : headers) rewritten += header + "\r\n";
    // The hop-by-hop headers removed above are replaced by a single Connection: close, and any
    // body bytes already received follow the new head.
    rewritten += "Connection: close\r\n\r\n";
    rewritten += rest;
    request.initial.assign(rewritten.begin(), rewritten.end());
    return result;
}

}  // namespace nimbra::ostrel
