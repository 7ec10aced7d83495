#pragma once

// The mixed inbound's handshakes (SOCKS5 and HTTP proxy requests) as pure functions over
// the bytes received so far. Each parser says whether it needs more bytes, how many it
// consumed, or why the client is to be turned away; the inbound does the socket I/O.
#include "destination.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::ostrel {

inline constexpr std::size_t kMaxRequestHead = 64 * 1024;

enum class ParseStatus { NeedMore, Done, Invalid };

template <typename T>
struct Parsed {
    ParseStatus status = ParseStatus::NeedMore;
    T value{};
    std::size_t consumed = 0;
    std::string failure;  // with Invalid: why the client is turned away
};

using Credentials = std::vector<std::pair<std::string, std::string>>;

// host:port with an optional [v6] form; the default port when none is given.
std::optional<Destination> parseAuthority(std::string_view text, std::uint16_t defaultPort);

// Version 5, a method count and the methods. Value: the methods offered.
Parsed<std::vector<std::uint8_t>> parseSocks5Greeting(std::span<const std::uint8_t> bytes);

// The username/password sub-negotiation (RFC 1929). Value: user and password.
Parsed<std::pair<std::string, std::string>> parseSocks5Login(std::span<const std::uint8_t> bytes);

struct Socks5Request {
    std::uint8_t command = 0;  // 1 CONNECT, 3 UDP ASSOCIATE
    Destination destination;
};
// The request after authentication. An unknown address type is Invalid; a command other
// than CONNECT parses, so the inbound can answer "command not supported".
Parsed<Socks5Request> parseSocks5Request(std::span<const std::uint8_t> bytes);

enum class HttpProxyKind { Connect, Plain };

struct HttpProxyRequest {
    HttpProxyKind kind = HttpProxyKind::Plain;
    Destination destination;
    bool authorised = false;
    // Bytes for the destination: what followed a CONNECT head, or the rewritten request of
    // a plain one (path-only target, proxy headers dropped, "Connection: close").
    std::vector<std::uint8_t> initial;
};
// A request head up to its blank line (Invalid past kMaxRequestHead). `users` empty means
// no login is asked for; otherwise a matching Proxy-Authorization sets `authorised`.
Parsed<HttpProxyRequest> parseHttpProxyRequest(std::span<const std::uint8_t> bytes, const Credentials &users);

bool credentialsMatch(const Credentials &users, std::string_view user, std::string_view password);

}  // namespace nimbra::ostrel
