// The TLS client on OpenSSL (libssl), through memory BIOs.
#include "tls_client.h"

#include "net.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace nimbra::ostrel {

namespace {

class OpenSslClient final : public TlsClient {
public:
    explicit OpenSslClient(const std::string &serverName) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = ctx_ ? SSL_new(ctx_) : nullptr;
        if (!ssl_) {
            SSL_CTX_free(ctx_);
            throw DialError("TLS set-up failed");
        }
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
        SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    }
    ~OpenSslClient() override {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    OpenSslClient(const OpenSslClient &) = delete;
    OpenSslClient &operator=(const OpenSslClient &) = delete;

    void receive(const std::uint8_t *data, std::size_t size) override { BIO_write(in_, data, static_cast<int>(size)); }

    bool handshake() override {
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) return true;
        if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) throw DialError("TLS handshake failed");
        return false;
    }

    void write(const std::string &text) override {
        if (SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) throw DialError("TLS write failed");
    }

    std::size_t read(std::uint8_t *out, std::size_t size) override {
        const int result = SSL_read(ssl_, out, static_cast<int>(size));
        if (result > 0) return static_cast<std::size_t>(result);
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
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *in_ = nullptr;
    BIO *out_ = nullptr;
};

}  // namespace

std::unique_ptr<TlsClient> TlsClient::create(const std::string &serverName) { return std::make_unique<OpenSslClient>(serverName); }

}  // namespace nimbra::ostrel
