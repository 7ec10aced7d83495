#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nimbra::ostrel {

enum class SniffTransport { Tcp, Udp };

struct Sniffed {
    std::string protocol;  // "tls", "http" or "dns" over TCP; "quic" or "dns" over UDP
    std::string domain;    // lower case, without port; may be empty
};

// Reads the first bytes a client sent. Over TCP: the server name of a TLS ClientHello,
// the Host of an HTTP request, or the question of a DNS query (after its 2-byte length).
// Over UDP, from the first datagram: the server name of the ClientHello inside a QUIC
// Initial, or the question of a DNS query. Nothing when the bytes are none of these (or
// not complete yet).
std::optional<Sniffed> sniff(std::span<const std::uint8_t> bytes, SniffTransport transport = SniffTransport::Tcp);

}  // namespace nimbra::ostrel
