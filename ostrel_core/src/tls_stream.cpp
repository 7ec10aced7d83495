/*
 * Wraps a proxy stream in TLS by pumping bytes between the TLS client and the inner stream: flush
 * sends whatever the client has produced, and fill feeds it what the inner stream delivers. The
 * handshake, reads and writes all loop over these two steps.
 */
#include "tls_stream.h"

namespace nimbra::ostrel {

TlsStream::TlsStream(std::unique_ptr<ProxyStream> inner, std::unique_ptr<TlsClient> tls)
    : inner_(std::move(inner)), tls_(std::move(tls)), raw_(16 * 1024) {}

awaitable<void> TlsStream::handshake() {
    while (true) {
        const bool done = tls_->handshake();
        // Flushed before testing done, so the client's last handshake flight is sent before
        // returning.
        co_await flush();
        if (done) co_return;
        // Awaited on a line of its own: GCC 12 miscompiles a co_await inside a condition.
        const bool received = co_await fill();
        if (!received) throw DialError("connection closed during the TLS handshake");
    }
}

awaitable<std::size_t> TlsStream::readSome(asio::mutable_buffer buffer) {
    while (true) {
        const std::size_t size = tls_->read(static_cast<std::uint8_t *>(buffer.data()), buffer.size());
        if (size > 0) co_return size;
        // Reading may have produced handshake messages (a key update) to answer.
        co_await flush();
        const bool received = co_await fill();
        // Zero tells the caller the stream has ended.
        if (!received) co_return 0;
    }
}

awaitable<void> TlsStream::writeAll(asio::const_buffer buffer) {
    tls_->write(std::string(static_cast<const char *>(buffer.data()), buffer.size()));
    co_await flush();
}

awaitable<void> TlsStream::flush() {
    const std::string out = tls_->takeOutput();
    if (!out.empty()) co_await inner_->writeAll(asio::buffer(out));
}

awaitable<bool> TlsStream::fill() {
    const std::size_t size = co_await inner_->readSome(asio::buffer(raw_));
    if (size == 0) co_return false;
    tls_->receive(raw_.data(), size);
    co_return true;
}

}  // namespace nimbra::ostrel
