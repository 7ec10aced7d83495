#include "shadowsocks.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace nimbra::ostrel::ss {

namespace {

const EVP_CIPHER *cipherOf(Method method) {
    switch (method) {
    case Method::Aes128Gcm: return EVP_aes_128_gcm();
    case Method::Aes256Gcm: return EVP_aes_256_gcm();
    case Method::Chacha20Poly1305: return EVP_chacha20_poly1305();
    }
    return nullptr;
}

std::vector<std::uint8_t> subkey(Method method, const std::vector<std::uint8_t> &master, const std::uint8_t *salt) {
    std::vector<std::uint8_t> key(keySize(method));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    static const char info[] = "ss-subkey";
    std::size_t length = key.size();
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1()) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, static_cast<int>(key.size())) > 0 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, master.data(), static_cast<int>(master.size())) > 0 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char *>(info), sizeof info - 1) > 0 &&
                    EVP_PKEY_derive(ctx, key.data(), &length) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("HKDF failed");
    return key;
}

}  // namespace

// One AEAD key with its counter nonce. The key schedule is set up once; each seal or
// open only sets the nonce.
class Aead {
public:
    Aead(Method method, const std::vector<std::uint8_t> &key, bool encrypt) {
        ctx_ = EVP_CIPHER_CTX_new();
        const bool ok = ctx_ && EVP_CipherInit_ex(ctx_, cipherOf(method), nullptr, nullptr, nullptr, encrypt ? 1 : 0) > 0 &&
                        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) > 0 &&
                        EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) > 0;
        if (!ok) {
            EVP_CIPHER_CTX_free(ctx_);
            throw std::runtime_error("cipher set-up failed");
        }
    }
    ~Aead() { EVP_CIPHER_CTX_free(ctx_); }
    Aead(const Aead &) = delete;
    Aead &operator=(const Aead &) = delete;

    // out receives size bytes then the tag.
    void seal(const std::uint8_t *in, std::size_t size, std::uint8_t *out) {
        int length = 0;
        if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), 1) <= 0 ||
            (size > 0 && EVP_CipherUpdate(ctx_, out, &length, in, static_cast<int>(size)) <= 0) ||
            EVP_CipherFinal_ex(ctx_, out + size, &length) <= 0 ||
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + size) <= 0) {
            throw std::runtime_error("encryption failed");
        }
        advance();
    }

    // in holds size bytes then the tag; out receives size bytes.
    void open(const std::uint8_t *in, std::size_t size, std::uint8_t *out) {
        int length = 0;
        std::array<std::uint8_t, kTagSize> tag;
        std::memcpy(tag.data(), in + size, kTagSize);
        if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), 0) <= 0 ||
            (size > 0 && EVP_CipherUpdate(ctx_, out, &length, in, static_cast<int>(size)) <= 0) ||
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) <= 0 ||
            EVP_CipherFinal_ex(ctx_, out + size, &length) <= 0) {
            throw AuthError("shadowsocks: authentication failed");
        }
        advance();
    }

private:
    void advance() {
        for (std::uint8_t &byte : nonce_) {
            if (++byte != 0) break;
        }
    }

    EVP_CIPHER_CTX *ctx_ = nullptr;
    std::array<std::uint8_t, 12> nonce_{};
};

std::optional<Method> methodFromName(std::string_view name) {
    if (name == "aes-128-gcm") return Method::Aes128Gcm;
    if (name == "aes-256-gcm") return Method::Aes256Gcm;
    if (name == "chacha20-ietf-poly1305" || name == "chacha20-poly1305") return Method::Chacha20Poly1305;
    return std::nullopt;
}

std::size_t keySize(Method method) { return method == Method::Aes128Gcm ? 16 : 32; }

std::vector<std::uint8_t> masterKey(std::string_view password, std::size_t size) {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> previous;
    while (key.size() < size) {
        std::vector<std::uint8_t> input = previous;
        input.insert(input.end(), password.begin(), password.end());
        std::array<std::uint8_t, 16> digest{};
        unsigned int length = 0;
        EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_md5(), nullptr);
        previous.assign(digest.begin(), digest.end());
        key.insert(key.end(), digest.begin(), digest.end());
    }
    key.resize(size);
    return key;
}

Encoder::Encoder(Method method, const std::vector<std::uint8_t> &master)
    : Encoder(method, master, [&] {
          std::vector<std::uint8_t> salt(keySize(method));
          if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw std::runtime_error("no random salt");
          return salt;
      }()) {}

Encoder::Encoder(Method method, const std::vector<std::uint8_t> &master, std::vector<std::uint8_t> salt)
    : aead_(std::make_unique<Aead>(method, subkey(method, master, salt.data()), true)), salt_(std::move(salt)) {}

Encoder::~Encoder() = default;
Encoder::Encoder(Encoder &&) noexcept = default;

void Encoder::encode(const std::uint8_t *data, std::size_t size, std::vector<std::uint8_t> &out) {
    if (!saltSent_) {
        out.insert(out.end(), salt_.begin(), salt_.end());
        saltSent_ = true;
    }
    while (size > 0) {
        const std::size_t part = std::min(size, kMaxPayload);
        const std::size_t at = out.size();
        out.resize(at + 2 + kTagSize + part + kTagSize);
        const std::uint8_t length[2] = {static_cast<std::uint8_t>(part >> 8), static_cast<std::uint8_t>(part & 0xff)};
        aead_->seal(length, 2, out.data() + at);
        aead_->seal(data, part, out.data() + at + 2 + kTagSize);
        data += part;
        size -= part;
    }
}

Decoder::Decoder(Method method, const std::vector<std::uint8_t> &master) : method_(method), master_(master) {}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder &&) noexcept = default;

void Decoder::feed(const std::uint8_t *data, std::size_t size, std::vector<std::uint8_t> &plain) {
    pending_.insert(pending_.end(), data, data + size);
    std::size_t offset = 0;
    const std::size_t saltSize = keySize(method_);
    if (!aead_) {
        if (pending_.size() < saltSize) return;
        aead_ = std::make_unique<Aead>(method_, subkey(method_, master_, pending_.data()), false);
        offset = saltSize;
    }
    while (true) {
        const std::size_t available = pending_.size() - offset;
        if (payloadSize_ == 0) {
            if (available < 2 + kTagSize) break;
            std::uint8_t length[2];
            aead_->open(pending_.data() + offset, 2, length);
            payloadSize_ = ((std::size_t(length[0]) << 8) | length[1]) & kMaxPayload;
            offset += 2 + kTagSize;
            if (payloadSize_ == 0) throw AuthError("shadowsocks: empty chunk");
            continue;
        }
        if (available < payloadSize_ + kTagSize) break;
        const std::size_t at = plain.size();
        plain.resize(at + payloadSize_);
        aead_->open(pending_.data() + offset, payloadSize_, plain.data() + at);
        offset += payloadSize_ + kTagSize;
        payloadSize_ = 0;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::vector<std::uint8_t> addressHeader(const std::string &host, std::uint16_t port) {
    std::vector<std::uint8_t> out;
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(host, error);
    if (!error && address.is_v4()) {
        out.push_back(1);
        const auto bytes = address.to_v4().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else if (!error && address.is_v6()) {
        out.push_back(4);
        const auto bytes = address.to_v6().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        if (host.empty() || host.size() > 255) throw std::invalid_argument("host name of unusable length");
        out.push_back(3);
        out.push_back(static_cast<std::uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xff));
    return out;
}

}  // namespace nimbra::ostrel::ss
