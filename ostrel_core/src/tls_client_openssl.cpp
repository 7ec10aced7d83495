// The TLS client on OpenSSL (libssl), through memory BIOs.
#include "tls_client.h"

#include "net.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace nimbra::ostrel {

namespace {

class OpenSslClient final : public TlsClient {
public:
    // SSL_new takes its own reference on ctx_, so both are freed separately. The context ends up
    // holding the default trusted roots only when verification is on.
    OpenSslClient(const std::string &serverName, TlsVerification verification) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = ctx_ ? SSL_new(ctx_) : nullptr;
        // SSL_CTX_free on a null ctx_ does nothing, so one exit covers both failures.
        if (!ssl_) {
            SSL_CTX_free(ctx_);
            throw DialError("TLS set-up failed");
        }
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // ssl_ takes ownership of both BIOs, so SSL_free releases them. receive fills in_, and SSL
        // reads from it; SSL writes into out_, which takeOutput drains.
        SSL_set_bio(ssl_, in_, out_);
        // Client mode, so the first SSL_do_handshake queues the ClientHello in out_.
        SSL_set_connect_state(ssl_);
        try {
            configure(serverName, verification);
        } catch (...) {
            SSL_free(ssl_);
            SSL_CTX_free(ctx_);
            throw;
        }
    }
    ~OpenSslClient() override {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    OpenSslClient(const OpenSslClient &) = delete;
    OpenSslClient &operator=(const OpenSslClient &) = delete;

    void receive(const std::uint8_t *data, std::size_t size) override { BIO_write(in_, data, static_cast<int>(size)); }

    bool handshake() override {
        // SSL_get_error reads the thread's error queue, which must start empty.
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) return true;
        // WANT_READ means more bytes from the server are needed; whatever the handshake wrote
        // meanwhile waits in out_ for takeOutput.
        if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return false;
        // The verify result separates a refused certificate from any other handshake failure in
        // the message.
        const long verified = SSL_get_verify_result(ssl_);
        if (verified != X509_V_OK) throw DialError(std::string("TLS certificate not accepted: ") + X509_verify_cert_error_string(verified));
        throw DialError("TLS handshake failed");
    }

    void write(const std::string &text) override {
        ERR_clear_error();
        if (SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) throw DialError("TLS write failed");
    }

    std::size_t read(std::uint8_t *out, std::size_t size) override {
        ERR_clear_error();
        const int result = SSL_read(ssl_, out, static_cast<int>(size));
        if (result > 0) return static_cast<std::size_t>(result);
        // WANT_READ means no complete record has arrived yet, which is reported as 0 and not as an
        // error.
        if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) throw DialError("TLS read failed");
        return 0;
    }

    std::string takeOutput() override {
        std::string out;
        char buffer[16 * 1024];
        int size;
        while ((size = BIO_read(out_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(size));
        return out;
    }

private:
    void configure(const std::string &serverName, TlsVerification verification) {
        // Without SSL_set_verify the context keeps its default mode, which does not abort on an
        // unverified certificate; the server name is still sent for the server's use.
        if (verification == TlsVerification::None) {
            SSL_set_tlsext_host_name(ssl_, serverName.c_str());
            return;
        }
        if (serverName.empty()) throw DialError("TLS needs a server name to check the certificate against");
        // The default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
        if (SSL_CTX_set_default_verify_paths(ctx_) != 1) throw DialError("TLS trusted roots cannot be loaded");
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
        asio::error_code notAnAddress;
        asio::ip::make_address(serverName, notAnAddress);
        // make_address succeeding means serverName is an IPv4 or IPv6 literal.
        if (!notAnAddress) {
            // An address literal is checked against the certificate's IP entries and is
            // never sent as a server name.
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str()) != 1) throw DialError("TLS set-up failed");
        } else {
            SSL_set_tlsext_host_name(ssl_, serverName.c_str());
            // Rejects partial wildcards such as a label of the form `a*` matched against the name.
            SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl_, serverName.c_str()) != 1) throw DialError("TLS set-up failed");
        }
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *in_ = nullptr;
    BIO *out_ = nullptr;
};

}  // namespace

std::unique_ptr<TlsClient> TlsClient::create(const std::string &serverName, TlsVerification verification) {
    return std::make_unique<OpenSslClient>(serverName, verification);
}

}  // namespace nimbra::ostrel
