// The TLS client on Windows: Schannel through SSPI, in stream mode over memory buffers.
#include "tls_client.h"

#include "net.h"

#define SECURITY_WIN32
#include <windows.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cstdio>
#include <cstring>

namespace nimbra::ostrel {

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first only measures the length, and the second
// converts.
std::wstring widen(const std::string &text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

class SchannelClient final : public TlsClient {
public:
    // An empty serverName leaves target_ empty, and step then passes no target name at all.
    SchannelClient(const std::string &serverName, TlsVerification verification) : target_(widen(serverName)) {
        SCHANNEL_CRED credentials{};
        credentials.dwVersion = SCHANNEL_CRED_VERSION;
        // Never a client certificate. Checking means Schannel's own validation of the chain
        // and of the target name; the probe checks nothing (see tls_client.h).
        if (verification == TlsVerification::Verify) {
            if (serverName.empty()) throw DialError("TLS needs a server name to check the certificate against");
            // Verify clears ISC_REQ_MANUAL_CRED_VALIDATION from request_, so Schannel checks the
            // chain and the target name during the handshake and reports a refusal as a status
            // that step turns into a certificate error.
            credentials.dwFlags = SCH_CRED_AUTO_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
            request_ &= ~static_cast<unsigned long>(ISC_REQ_MANUAL_CRED_VALIDATION);
        } else {
            // Here request_ keeps ISC_REQ_MANUAL_CRED_VALIDATION and nothing checks the
            // certificate.
            credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        }
        const SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t *>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                                                 &credentials, nullptr, nullptr, &credentials_, nullptr);
        if (status != SEC_E_OK) throw DialError("TLS set-up failed");
    }
    ~SchannelClient() override {
        // The context exists only after the first successful step, while the credentials always
        // exist once the constructor has returned.
        if (haveContext_) DeleteSecurityContext(&context_);
        FreeCredentialsHandle(&credentials_);
    }
    SchannelClient(const SchannelClient &) = delete;
    SchannelClient &operator=(const SchannelClient &) = delete;

    void receive(const std::uint8_t *data, std::size_t size) override { input_.append(reinterpret_cast<const char *>(data), size); }

    bool handshake() override {
        // The first call creates the context with no input, which queues the ClientHello in
        // output_; it always returns false, since the server has yet to answer.
        if (!haveContext_) {
            step(nullptr);
            return false;
        }
        return negotiate();
    }

    void write(const std::string &text) override {
        if (!established_) throw DialError("TLS write before the handshake");
        std::size_t offset = 0;
        do {
            // Text is cut into records of at most cbMaximumMessage bytes. For example, 40000 bytes
            // with a maximum of 16384 give records of 16384, 16384 and 7232 bytes. Because the
            // loop is a do-while, empty text still produces one empty record.
            const std::size_t part = std::min<std::size_t>(text.size() - offset, sizes_.cbMaximumMessage);
            std::string record(sizes_.cbHeader + part + sizes_.cbTrailer, '\0');
            std::memcpy(record.data() + sizes_.cbHeader, text.data() + offset, part);
            SecBuffer buffers[4] = {
                {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                {static_cast<unsigned long>(part), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + part},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
            if (EncryptMessage(&context_, 0, &description, 0) != SEC_E_OK) throw DialError("TLS write failed");
            // The sizes are read back after EncryptMessage, since the trailer it wrote may be
            // shorter than cbTrailer.
            output_.append(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
            offset += part;
        } while (offset < text.size());
    }

    std::size_t read(std::uint8_t *out, std::size_t size) override {
        while (plain_.empty()) {
            // While a post-handshake message is being processed, nothing is decrypted, and the
            // result is 0 until negotiate completes it.
            if (renegotiating_ && !negotiate()) return 0;
            if (input_.empty()) return 0;
            SecBuffer buffers[4] = {
                {static_cast<unsigned long>(input_.size()), SECBUFFER_DATA, input_.data()},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
            // DecryptMessage works in place, so the returned buffers point into input_. Their
            // contents are copied into plain_ and extra before input_ is replaced.
            const SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
            if (status == SEC_E_INCOMPLETE_MESSAGE) return 0;
            if (status == SEC_I_CONTEXT_EXPIRED) throw DialError("TLS session ended by the server");
            // SEC_I_RENEGOTIATE still passes through here, because the same call may have returned
            // data.
            if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) throw DialError("TLS read failed");
            std::string extra;
            for (const SecBuffer &buffer : buffers) {
                if (buffer.BufferType == SECBUFFER_DATA) plain_.append(static_cast<const char *>(buffer.pvBuffer), buffer.cbBuffer);
                if (buffer.BufferType == SECBUFFER_EXTRA) extra.assign(static_cast<const char *>(buffer.pvBuffer), buffer.cbBuffer);
            }
            // With no SECBUFFER_EXTRA, the whole input was one record and input_ becomes empty.
            // After a renegotiate, the extra bytes hold the handshake message that negotiate feeds
            // back to the context.
            input_ = std::move(extra);
            // A handshake message after the handshake (a TLS 1.3 session ticket, for one)
            // goes back through the context before any more records are decrypted.
            if (status == SEC_I_RENEGOTIATE) renegotiating_ = true;
        }
        // A smaller caller buffer takes part of the data; the rest stays in plain_ for the next
        // read.
        const std::size_t taken = std::min(size, plain_.size());
        std::memcpy(out, plain_.data(), taken);
        plain_.erase(0, taken);
        return taken;
    }

    std::string takeOutput() override { return std::exchange(output_, std::string()); }

private:
    // Feeds what has been received to the context until it completes or wants more.
    bool negotiate() {
        // Steps while input remains. SEC_I_CONTINUE_NEEDED consumes the input and ends the loop
        // with false. SEC_I_INCOMPLETE_CREDENTIALS leaves the input in place, so the next pass
        // retries it.
        while (!input_.empty()) {
            const SECURITY_STATUS status = step(&input_);
            if (status == SEC_E_OK) {
                renegotiating_ = false;
                if (!established_) {
                    // The stream sizes are queried once, at the first completion, since write
                    // needs them for every record.
                    if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) throw DialError("TLS handshake failed");
                    established_ = true;
                }
                return true;
            }
            if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
        }
        return false;
    }

    // One call of InitializeSecurityContext: queues its output, keeps unread input.
    SECURITY_STATUS step(std::string *input) {
        // The second buffer receives SECBUFFER_EXTRA, the bytes that follow the handshake message.
        SecBuffer inBuffers[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDescription{SECBUFFER_VERSION, 2, inBuffers};
        if (input) {
            inBuffers[0].cbBuffer = static_cast<unsigned long>(input->size());
            inBuffers[0].pvBuffer = input->data();
        }
        SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &outBuffer};
        unsigned long attributes = 0;
        // The first call writes a new handle into context_; later calls pass that handle as the
        // existing context.
        const SECURITY_STATUS status = InitializeSecurityContextW(
            &credentials_, haveContext_ ? &context_ : nullptr, target_.empty() ? nullptr : target_.data(), request_, 0, 0,
            input ? &inDescription : nullptr, 0, haveContext_ ? nullptr : &context_, &outDescription, &attributes, nullptr);
        // With ISC_REQ_ALLOCATE_MEMORY, Schannel allocates the output token, which is copied into
        // output_ and then freed.
        if (outBuffer.pvBuffer) {
            output_.append(static_cast<const char *>(outBuffer.pvBuffer), outBuffer.cbBuffer);
            FreeContextBuffer(outBuffer.pvBuffer);
        }
        // The input is left untouched, so the next call retries it with more bytes appended.
        if (status == SEC_E_INCOMPLETE_MESSAGE) return status;
        // The flag test allows this retry only once; a second request for credentials falls
        // through to the checks below.
        if (status == SEC_I_INCOMPLETE_CREDENTIALS && !(request_ & ISC_REQ_USE_SUPPLIED_CREDS)) {
            // The server asks for a client certificate: go on without one, on the same input.
            request_ |= ISC_REQ_USE_SUPPLIED_CREDS;
            return status;
        }
        // Certificate refusals get their own message with the status in hex, apart from other
        // handshake failures.
        if (status == SEC_E_WRONG_PRINCIPAL || status == SEC_E_UNTRUSTED_ROOT || status == SEC_E_CERT_EXPIRED ||
            status == SEC_E_CERT_UNKNOWN || status == CERT_E_CN_NO_MATCH || status == CERT_E_UNTRUSTEDROOT ||
            status == CERT_E_EXPIRED) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
            throw DialError(std::string("TLS certificate not accepted (Schannel status ") + code + ")");
        }
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) throw DialError("TLS handshake failed");
        // Set after the first call that succeeds, so later calls continue this context instead of
        // creating one.
        haveContext_ = true;
        if (input) {
            if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
                // Keeps only the unread tail. For example, with 1000 input bytes and 200 extra,
                // the first 800 are erased.
                input->erase(0, input->size() - inBuffers[1].cbBuffer);
            } else {
                input->clear();
            }
        }
        return status;
    }

    std::wstring target_;
    // Stream mode over memory buffers, with Schannel allocating output tokens. Manual validation
    // is the default here, and the constructor clears it for Verify.
    unsigned long request_ = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                             ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
    CredHandle credentials_{};
    CtxtHandle context_{};
    bool haveContext_ = false;
    bool established_ = false;
    bool renegotiating_ = false;
    SecPkgContext_StreamSizes sizes_{};
    // Bytes received but not yet consumed by the handshake or by decryption.
    std::string input_;
    // Handshake tokens and encrypted records waiting for takeOutput.
    std::string output_;
    // Decrypted data not yet handed out by read.
    std::string plain_;
};

}  // namespace

std::unique_ptr<TlsClient> TlsClient::create(const std::string &serverName, TlsVerification verification) {
    return std::make_unique<SchannelClient>(serverName, verification);
}

}  // namespace nimbra::ostrel
