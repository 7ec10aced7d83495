/*
 * Keeps the bytes read from a proxy stream in buffer_, with offset_ marking the first byte not yet
 * consumed. Each of line, exact and toEnd takes from that buffer and calls more whenever it holds
 * too little. more first drops the consumed prefix, so after each read offset_ is zero and buffer_
 * holds only unread bytes followed by the new chunk.
 */
#include "stream_reader.h"

#include <algorithm>

namespace nimbra::ostrel {

awaitable<bool> StreamReader::more() {
    // Compacting only when more bytes are needed erases the consumed prefix once per read, not
    // once per line taken.
    if (offset_ > 0) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    char chunk[16 * 1024];
    const std::size_t size = co_await stream_.readSome(asio::buffer(chunk));
    buffer_.append(chunk, size);
    co_return size > 0;
}

awaitable<std::string> StreamReader::line(std::size_t limit) {
    std::size_t searched = offset_;
    while (true) {
        const std::size_t newline = buffer_.find('\n', searched);
        // The limit counts the bytes before the newline, a trailing CR included.
        if (newline != std::string::npos && newline - offset_ <= limit) {
            std::string out = buffer_.substr(offset_, newline - offset_);
            offset_ = newline + 1;
            if (!out.empty() && out.back() == '\r') out.pop_back();
            co_return out;
        }
        // Without a newline, the unread bytes alone may already exceed the limit, and reading on
        // would only grow them.
        if (buffer_.size() - offset_ > limit) throw DialError("line too long");
        // Kept relative to offset_ because more erases the consumed prefix, so the next search
        // starts at the first new byte instead of rescanning. For example, with 10 bytes buffered
        // and offset_ 4, searched is 6; more compacts to offset_ 0, and index 6 is where the new
        // chunk begins.
        searched = buffer_.size() - offset_;
        // Awaited on a line of its own: GCC 12 miscompiles a co_await inside a condition.
        const bool received = co_await more();
        if (!received) throw DialError("connection closed");
        searched += offset_;
    }
}

awaitable<void> StreamReader::exact(std::size_t size, std::vector<std::uint8_t> &out) {
    while (buffer_.size() - offset_ < size) {
        const bool received = co_await more();
        if (!received) throw DialError("connection closed");
    }
    out.insert(out.end(), buffer_.begin() + std::ptrdiff_t(offset_), buffer_.begin() + std::ptrdiff_t(offset_ + size));
    offset_ += size;
}

awaitable<void> StreamReader::toEnd(std::size_t limit, std::vector<std::uint8_t> &out) {
    while (true) {
        const bool received = co_await more();
        if (!received) break;
        // The limit is checked after each chunk, so an answer fails as soon as its unread bytes
        // pass it, without waiting for the end.
        if (buffer_.size() - offset_ > limit) throw DialError("answer too long");
    }
    out.insert(out.end(), buffer_.begin() + std::ptrdiff_t(offset_), buffer_.end());
    offset_ = buffer_.size();
}

}  // namespace nimbra::ostrel
