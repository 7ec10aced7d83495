// The first bytes of a proxied connection come from any program on the machine: the
// sniffer must read a TLS ClientHello, an HTTP request head, a DNS query or a QUIC Initial
// out of anything without reading past the bytes it was given, and name only what it
// found. Each input is sniffed as TCP bytes and as a UDP datagram, and once more sealed
// as the frames of a client Initial: that packet authenticates, so it must come back as
// QUIC, which takes the fuzzer past the decryption into the frame walk and the hello.
#include "quic_initial.h"
#include "sniff.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

using nimbra::ostrel::SniffTransport;

void check(const std::optional<nimbra::ostrel::Sniffed> &found, std::size_t size, SniffTransport transport) {
    if (!found) return;
    const std::string &p = found->protocol;
    const bool known = transport == SniffTransport::Tcp ? (p == "tls" || p == "http" || p == "dns") : (p == "quic" || p == "dns");
    if (!known) std::abort();
    if (found->domain.size() > size) std::abort();
    for (const char c : found->domain) {
        if (c >= 'A' && c <= 'Z') std::abort();  // names come back in lower case
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check(nimbra::ostrel::sniff(bytes), size, SniffTransport::Tcp);
    check(nimbra::ostrel::sniff(bytes, SniffTransport::Udp), size, SniffTransport::Udp);

    if (size > 16000) return 0;
    static constexpr std::array<std::uint8_t, 8> dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
    const auto packet = nimbra::ostrel::quic::sealClientInitial(nimbra::ostrel::quic::kVersion1, dcid, {}, 0, 4, bytes);
    const auto found = nimbra::ostrel::sniff(packet, SniffTransport::Udp);
    if (!found || found->protocol != "quic") std::abort();
    check(found, size, SniffTransport::Udp);
    return 0;
}
