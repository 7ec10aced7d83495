// The first bytes of a proxied connection come from any program on the machine: the
// sniffer must read a TLS ClientHello or an HTTP request head out of anything without
// reading past the bytes it was given, and name only what it found.
#include "sniff.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto found = nimbra::ostrel::sniff(std::span<const std::uint8_t>(data, size));
    if (!found) return 0;
    if (found->protocol != "tls" && found->protocol != "http") std::abort();
    if (found->domain.size() > size) std::abort();
    for (const char c : found->domain) {
        if (c >= 'A' && c <= 'Z') std::abort();  // names come back in lower case
    }
    return 0;
}
