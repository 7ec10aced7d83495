#pragma once

// A TLS client over memory buffers, so it can run over any proxy stream: the caller
// moves bytes between the stream and the client. One backend per platform:
// tls_client_openssl.cpp or tls_client_schannel.cpp. Certificates are checked against
// the system's trusted roots and the server name (or address literal), except for the
// delay probe, which measures a delay and trusts nothing it reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nimbra::ostrel {

enum class TlsVerification { Verify, None };

class TlsClient {
public:
    // Throws DialError when the platform's TLS cannot be set up. With Verify the
    // handshake fails unless the certificate is trusted and names `serverName`.
    static std::unique_ptr<TlsClient> create(const std::string &serverName, TlsVerification verification = TlsVerification::Verify);
    virtual ~TlsClient() = default;

    // Bytes received from the server.
    virtual void receive(const std::uint8_t *data, std::size_t size) = 0;
    // Runs the handshake as far as the received bytes allow: true once it is complete.
    // Throws DialError when it fails, naming a refused certificate as such.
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
