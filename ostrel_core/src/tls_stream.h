#pragma once

#include "net.h"
#include "tls_client.h"

#include <memory>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// TLS over any proxy stream: what the TLS client writes goes to the inner stream and
// what the inner stream delivers feeds the client.
class TlsStream final : public ProxyStream {
public:
    TlsStream(std::unique_ptr<ProxyStream> inner, std::unique_ptr<TlsClient> tls);

    // Throws DialError when the handshake fails or the certificate is refused.
    awaitable<void> handshake();

    awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override;
    awaitable<void> writeAll(asio::const_buffer buffer) override;
    void shutdownWrite() override { inner_->shutdownWrite(); }
    void close() override { inner_->close(); }

private:
    awaitable<void> flush();
    // False at the end of the inner stream.
    awaitable<bool> fill();

    std::unique_ptr<ProxyStream> inner_;
    std::unique_ptr<TlsClient> tls_;
    std::vector<std::uint8_t> raw_;
};

}  // namespace nimbra::ostrel
