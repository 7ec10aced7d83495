#pragma once

// A TLS client over memory buffers, so it can run over any proxy stream: the caller
// moves bytes between the stream and the client. One backend per platform:
// tls_client_openssl.cpp or tls_client_schannel.cpp. Certificates are not checked: the
// only user is the delay probe, which measures a delay and trusts nothing it reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nimbra::ostrel {

class TlsClient {
public:
    // Throws DialError when the platform's TLS cannot be set up.
    static std::unique_ptr<TlsClient> create(const std::string &serverName);
    virtual ~TlsClient() = default;

    // Bytes received from the server.
    virtual void receive(const std::uint8_t *data, std::size_t size) = 0;
    // Runs the handshake as far as the received bytes allow: true once it is complete.
    // Throws DialError when it fails.
    virtual bool handshake() = 0;
    // Encrypts application data into the output.
    virtual void write(const std::string &text) = 0;
    // Decrypted application data: 0 when more bytes must be received first. Throws
    // DialError on a failure or when the server ended the session.
    virtual std::size_t read(std::uint8_t *out, std::size_t size) = 0;
    // Takes the bytes waiting to be sent to the server.
    virtual std::string takeOutput() = 0;
};

}  // namespace nimbra::ostrel
