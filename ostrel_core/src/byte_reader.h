#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nimbra::ostrel {

// Reads big-endian fields off untrusted bytes. A read past the end yields zero and clears
// `ok` for good, so a parser can read a run of fields and check once.
struct ByteReader {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    bool ok = true;

    std::size_t remaining() const { return ok ? bytes.size() - at : 0; }

    std::uint64_t read(int width) {
        if (remaining() < std::size_t(width)) {
            ok = false;
            return 0;
        }
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) value = (value << 8) | bytes[at++];
        return value;
    }

    // A QUIC variable-length integer (RFC 9000, 16): the top two bits give its size.
    std::uint64_t readVarint() {
        if (remaining() < 1) {
            ok = false;
            return 0;
        }
        const int width = 1 << (bytes[at] >> 6);
        const std::uint64_t value = read(width);
        return value & ((std::uint64_t(1) << (8 * width - 2)) - 1);
    }

    // The next `count` bytes, empty (and not ok) when fewer remain.
    std::span<const std::uint8_t> take(std::uint64_t count) {
        if (remaining() < count) {
            ok = false;
            return {};
        }
        const auto out = bytes.subspan(at, std::size_t(count));
        at += std::size_t(count);
        return out;
    }

    void skip(std::uint64_t count) { take(count); }
};

}  // namespace nimbra::ostrel
