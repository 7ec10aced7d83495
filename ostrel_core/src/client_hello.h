#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nimbra::ostrel {

// The server name of a TLS ClientHello handshake message (type, 3-byte length, body),
// read from as much of it as `handshake` holds: a TLS record's payload or the start of
// QUIC's CRYPTO stream. Lower case; empty when the hello names no server or is cut before
// the name. Nothing when the bytes are no ClientHello, or too few to tell.
std::optional<std::string> clientHelloServerName(std::span<const std::uint8_t> handshake);

}  // namespace nimbra::ostrel
