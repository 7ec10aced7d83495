// Shadowsocks UDP packets arrive from anyone who can reach the flow's port: opening one
// and reading its address header must take any bytes without reading past them, and a
// packet this side seals must always open back to what went in, and never once changed.
#include "shadowsocks.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace nimbra::ostrel;

namespace {

void checkAddressHeader(std::span<const std::uint8_t> bytes) {
    const auto parsed = ss::parseAddressHeader(bytes);
    if (!parsed) return;
    const std::size_t expected = bytes[0] == 1 ? 7 : bytes[0] == 4 ? 19 : 4 + std::size_t{bytes[1]};
    if (parsed->size != expected || parsed->size > bytes.size() || parsed->host.empty()) std::abort();
    // The numeric forms read back to the same bytes the sending side writes.
    if (bytes[0] == 1 || bytes[0] == 4) {
        const auto written = ss::addressHeader(parsed->host, parsed->port);
        if (written.size() != parsed->size || !std::equal(written.begin(), written.end(), bytes.begin())) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const ss::Method methods[] = {ss::Method::Aes128Gcm, ss::Method::Aes256Gcm, ss::Method::Chacha20Poly1305};
    const ss::Method method = methods[data[0] % 3];
    static const std::vector<std::uint8_t> key16 = ss::masterKey("fuzz", 16);
    static const std::vector<std::uint8_t> key32 = ss::masterKey("fuzz", 32);
    const std::vector<std::uint8_t> &key = ss::keySize(method) == 16 ? key16 : key32;
    const std::span<const std::uint8_t> input(data + 1, size - 1);

    // Arbitrary bytes as a received packet, and as a plain datagram's header.
    if (const auto plain = ss::openPacket(method, key, input)) checkAddressHeader(*plain);
    checkAddressHeader(input);

    // The same bytes as a datagram sealed here: it opens to itself, and a flipped bit
    // anywhere (salt, body or tag) makes it fail.
    std::vector<std::uint8_t> packet = ss::sealPacket(method, key, input);
    const auto opened = ss::openPacket(method, key, packet);
    if (!opened || *opened != std::vector<std::uint8_t>(input.begin(), input.end())) std::abort();
    const std::size_t bit = (input.empty() ? 0 : input[0] * 131u + size) % (packet.size() * 8);
    packet[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    if (ss::openPacket(method, key, packet)) std::abort();
    return 0;
}
