/*
 * Reader and Writer are the byte-level halves of the ".srs" codec. Reader walks a borrowed payload
 * with a position that only moves forward. Any read past the end, oversized count or overlong
 * varint throws FormatError naming the field and the payload offset. Writer appends the same
 * encodings to a growing vector that buffer() hands out. Both use big-endian fixed-width integers
 * and Go-style varints: 7 bits per byte, lowest group first, with the high bit set on every byte
 * but the last.
 */
#pragma once

#include "srs/rule_set.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nimbra::srs::detail {

// Bounds-checked cursor over the inflated payload. Every count is checked against the
// bytes that remain before anything is allocated for it.
class Reader {
public:
    // The span is borrowed; the bytes must outlive the Reader and any span that take() returns.
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool atEnd() const { return pos_ == bytes_.size(); }
    std::size_t offset() const { return pos_; }

    // what names the field being read and appears in any error message.
    std::uint8_t byte(const char *what) {
        need(1, what);
        return bytes_[pos_++];
    }

    // Go's unsigned varint: at most 10 bytes, the tenth carrying a single bit.
    std::uint64_t uvarint(const char *what) {
        // For example, the bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300.
        std::uint64_t value = 0;
        for (int i = 0, shift = 0; i < 10; ++i, shift += 7) {
            const std::uint8_t b = byte(what);
            // The tenth byte sits at shift 63, where only its lowest bit fits.
            if (i == 9 && b > 1) fail("varint overflows 64 bits", what);
            value |= std::uint64_t(b & 0x7f) << shift;
            if (b < 0x80) return value;
        }
        fail("varint longer than 10 bytes", what);
    }

    std::uint64_t u64be(const char *what) {
        need(8, what);
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = (value << 8) | bytes_[pos_++];
        return value;
    }

    std::uint16_t u16be(const char *what) {
        need(2, what);
        // Both bytes are promoted to int before the shift, so the high byte is not lost.
        const auto value = std::uint16_t((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
        pos_ += 2;
        return value;
    }

    // A count of elements that take at least minBytesEach bytes each.
    std::size_t count(std::uint64_t value, std::size_t minBytesEach, const char *what) const {
        // The division avoids overflowing value * minBytesEach. For example, 1000 four-byte items
        // with 3000 bytes left fail, since 3000 / 4 = 750. A minBytesEach of 0 skips the check,
        // for items that may be empty.
        if (minBytesEach != 0 && value > remaining() / minBytesEach) {
            fail("count " + std::to_string(value) + " exceeds the remaining " + std::to_string(remaining()) +
                     " bytes",
                 what);
        }
        return std::size_t(value);
    }
    std::size_t uvarintCount(std::size_t minBytesEach, const char *what) {
        return count(uvarint(what), minBytesEach, what);
    }

    // The result views the input bytes and copies nothing.
    std::span<const std::uint8_t> take(std::size_t n, const char *what) {
        need(n, what);
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    // Produces, for example, "srs: unexpected end of data (domain, payload offset 12)".
    [[noreturn]] void fail(const std::string &message, const char *what) const {
        throw FormatError("srs: " + message + " (" + what + ", payload offset " + std::to_string(pos_) + ")");
    }

private:
    void need(std::size_t n, const char *what) const {
        if (n > remaining()) fail("unexpected end of data", what);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

class Writer {
public:
    void byte(std::uint8_t b) { out_.push_back(b); }
    // The mirror of Reader::uvarint: 300 is written as 0xAC 0x02.
    void uvarint(std::uint64_t value) {
        while (value >= 0x80) {
            out_.push_back(std::uint8_t(value | 0x80));
            value >>= 7;
        }
        out_.push_back(std::uint8_t(value));
    }
    void u64be(std::uint64_t value) {
        // The most significant byte is written first.
        for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(std::uint8_t(value >> shift));
    }
    void u16be(std::uint16_t value) {
        out_.push_back(std::uint8_t(value >> 8));
        out_.push_back(std::uint8_t(value));
    }
    void bytes(const void *data, std::size_t n) {
        const auto *p = static_cast<const std::uint8_t *>(data);
        out_.insert(out_.end(), p, p + n);
    }

    // Non-const, so a caller can move the finished bytes out.
    std::vector<std::uint8_t> &buffer() { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

}  // namespace nimbra::srs::detail
