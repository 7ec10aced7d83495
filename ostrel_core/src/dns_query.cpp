#include "dns_query.h"

#include "byte_reader.h"

namespace nimbra::ostrel {

namespace {

constexpr std::size_t kMaxNameLength = 255;

// Skips one name: labels up to the root, or ending in a compression pointer. False when
// it is malformed. `text` receives the dotted name (emptied when a label holds a dot or a
// byte that is not printable); a pointer ends the text there.
bool readName(ByteReader &r, std::string *text, bool pointerAllowed) {
    std::size_t wireLength = 0;
    bool printable = true;
    while (true) {
        const std::uint64_t length = r.read(1);
        if (!r.ok) return false;
        if (length == 0) break;
        if ((length & 0xc0) == 0xc0 && pointerAllowed) {
            r.skip(1);
            printable = false;
            break;
        }
        if (length > 63) return false;  // the 01 and 10 prefixes are unused
        wireLength += 1 + length;
        if (wireLength + 1 > kMaxNameLength) return false;
        const auto label = r.take(length);
        if (!r.ok) return false;
        if (text) {
            if (!text->empty()) text->push_back('.');
            for (const std::uint8_t c : label) {
                if (c < 0x21 || c > 0x7e || c == '.') printable = false;
                text->push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c));
            }
        }
    }
    if (text && !printable) text->clear();
    return r.ok;
}

bool knownClass(std::uint64_t qclass) {
    // IN, CH, HS, NONE, ANY; mDNS sets the top bit to ask for a unicast answer.
    qclass &= 0x7fff;
    return qclass == 1 || qclass == 3 || qclass == 4 || qclass == 254 || qclass == 255;
}

}  // namespace

std::optional<std::string> dnsQueryName(std::span<const std::uint8_t> message, bool whole) {
    ByteReader r{message};
    r.skip(2);  // id
    const std::uint64_t flags = r.read(2);
    const std::uint64_t questions = r.read(2);
    const std::uint64_t answers = r.read(2);
    const std::uint64_t authorities = r.read(2);
    const std::uint64_t additionals = r.read(2);
    if (!r.ok) return std::nullopt;
    const bool response = flags & 0x8000;
    const std::uint64_t opcode = (flags >> 11) & 0x0f;
    const std::uint64_t rcode = flags & 0x0f;
    if (response || opcode != 0 || rcode != 0 || questions != 1 || answers != 0 || authorities != 0 || additionals > 1) {
        return std::nullopt;
    }

    std::string name;
    // Compression can only point backwards; before the question there is nothing to point to.
    if (!readName(r, &name, false)) return std::nullopt;
    const std::uint64_t qtype = r.read(2);
    const std::uint64_t qclass = r.read(2);
    if (!r.ok || qtype == 0 || !knownClass(qclass)) return std::nullopt;

    if (whole) {
        if (additionals == 1) {
            if (!readName(r, nullptr, true)) return std::nullopt;
            r.skip(2 + 2 + 4);  // type, class, time to live
            r.skip(r.read(2));  // data
            if (!r.ok) return std::nullopt;
        }
        if (r.remaining() != 0) return std::nullopt;
    }
    return name;
}

}  // namespace nimbra::ostrel
