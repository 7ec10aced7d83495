#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nimbra::ostrel {

struct Sniffed {
    std::string protocol;  // "tls" or "http"
    std::string domain;    // lower case, without port; may be empty
};

// Reads the first bytes a client sent: the server name of a TLS ClientHello, or the
// Host of an HTTP request. Nothing when the bytes are neither (or not complete yet).
std::optional<Sniffed> sniff(std::span<const std::uint8_t> bytes);

}  // namespace nimbra::ostrel
