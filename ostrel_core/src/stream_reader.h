#pragma once

#include "net.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// Reads lines and counted blocks from a proxy stream, keeping what arrived beyond them
// for the next read. Every read throws DialError when the stream ends first.
class StreamReader {
public:
    explicit StreamReader(ProxyStream &stream) : stream_(stream) {}

    // One line without its CRLF (or LF); throws when it grows beyond `limit`.
    awaitable<std::string> line(std::size_t limit);
    // Exactly `size` bytes, appended to `out`.
    awaitable<void> exact(std::size_t size, std::vector<std::uint8_t> &out);
    // Everything up to the end of the stream, appended to `out`; throws beyond `limit`.
    awaitable<void> toEnd(std::size_t limit, std::vector<std::uint8_t> &out);
    // Bytes received beyond what was read.
    bool hasBuffered() const { return offset_ < buffer_.size(); }

private:
    // False at the end of the stream.
    awaitable<bool> more();

    ProxyStream &stream_;
    std::string buffer_;
    std::size_t offset_ = 0;
};

}  // namespace nimbra::ostrel
