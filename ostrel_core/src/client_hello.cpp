/*
 * Pulls the SNI host name out of a possibly truncated ClientHello. ByteReader skips the fixed
 * fields, walks the extensions to server_name, then walks its name list to the first host_name
 * entry. Each declared length is clamped to the bytes present, so a cut message is read as far as
 * it goes.
 */
#include "client_hello.h"

#include "byte_reader.h"

#include <algorithm>

namespace nimbra::ostrel {

namespace {

constexpr std::uint64_t kClientHello = 1;
constexpr std::uint64_t kServerNameExtension = 0;
constexpr std::uint64_t kHostName = 0;

// A host name is printable ASCII (RFC 6066, 3); anything else is no name to route by.
std::string hostName(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const std::uint8_t c : bytes) {
        // Any byte outside printable ASCII voids the name, and upper case is folded, so
        // "Mail.Example" gives "mail.example".
        if (c < 0x21 || c > 0x7e) return {};
        out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c));
    }
    return out;
}

std::string serverNameOf(std::span<const std::uint8_t> extension) {
    ByteReader r{extension};
    // A name list longer than the extension leaves list empty, which gives no name.
    ByteReader list{r.take(r.read(2))};
    while (list.remaining() >= 3) {
        const std::uint64_t type = list.read(1);
        const auto name = list.take(list.read(2));
        if (!list.ok) break;
        if (type == kHostName) return hostName(name);
    }
    return {};
}

}  // namespace

std::optional<std::string> clientHelloServerName(std::span<const std::uint8_t> handshake) {
    ByteReader message{handshake};
    if (message.read(1) != kClientHello) return std::nullopt;
    const std::uint64_t length = message.read(3);
    if (!message.ok) return std::nullopt;
    // With a declared length of 512 and 300 bytes present, those 300 are parsed.
    ByteReader r{message.take(std::min<std::uint64_t>(length, message.remaining()))};
    r.skip(2 + 32);       // legacy version, random
    r.skip(r.read(1));    // legacy session id
    r.skip(r.read(2));    // cipher suites
    r.skip(r.read(1));    // legacy compression methods
    const std::uint64_t extensionsLength = r.read(2);
    // When the hello is cut before the extensions length, there are too few bytes to tell, so the
    // result is nothing.
    if (!r.ok) return std::nullopt;
    ByteReader extensions{r.take(std::min<std::uint64_t>(extensionsLength, r.remaining()))};
    while (extensions.remaining() >= 4) {
        const std::uint64_t type = extensions.read(2);
        const auto data = extensions.take(extensions.read(2));
        if (!extensions.ok) break;  // cut inside this extension
        if (type == kServerNameExtension) return serverNameOf(data);
    }
    // With no server_name extension among the bytes present, the name is empty.
    return std::string();
}

}  // namespace nimbra::ostrel
