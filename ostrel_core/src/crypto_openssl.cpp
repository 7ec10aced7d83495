// The crypto backend on OpenSSL (libcrypto).
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace nimbra::ostrel::crypto {

namespace {

// Returns null for a value outside the enum, which the constructor turns into its set-up error.
const EVP_CIPHER *cipherOf(AeadCipher cipher) {
    switch (cipher) {
    case AeadCipher::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadCipher::Aes256Gcm: return EVP_aes_256_gcm();
    case AeadCipher::Chacha20Poly1305: return EVP_chacha20_poly1305();
    }
    return nullptr;
}

}  // namespace

// One context per key: the key schedule is set up once, each call only sets the nonce.
struct AeadKey::State {
    // Owned by State and freed with it; EVP_CIPHER_CTX_free accepts a null context left by a
    // failed allocation.
    EVP_CIPHER_CTX *ctx = nullptr;
    ~State() { EVP_CIPHER_CTX_free(ctx); }
};

AeadKey::AeadKey(AeadCipher cipher, const std::vector<std::uint8_t> &key) : state_(std::make_unique<State>()) {
    const EVP_CIPHER *evp = cipherOf(cipher);
    state_->ctx = EVP_CIPHER_CTX_new();
    // Done in two steps: the cipher is bound first and the nonce length set to 12, then the key is
    // loaded. Each step runs only if the one before it succeeded. A 32-byte key for AES-128-GCM
    // fails the length check and throws. If construction fails, state_ frees the context.
    const bool ok = evp && state_->ctx && static_cast<std::size_t>(EVP_CIPHER_key_length(evp)) == key.size() &&
                    EVP_CipherInit_ex(state_->ctx, evp, nullptr, nullptr, nullptr, 1) > 0 &&
                    EVP_CIPHER_CTX_ctrl(state_->ctx, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) > 0 &&
                    EVP_CipherInit_ex(state_->ctx, nullptr, nullptr, key.data(), nullptr, 1) > 0;
    if (!ok) throw std::runtime_error("cipher set-up failed");
}

AeadKey::~AeadKey() = default;

void AeadKey::seal(const std::uint8_t *nonce, const std::uint8_t *in, std::size_t size, std::uint8_t *out, AeadData associated) {
    EVP_CIPHER_CTX *ctx = state_->ctx;
    int length = 0;
    // Re-initialising with only the nonce reuses the key schedule. Associated data passes with a
    // null output. The tag goes right after the size ciphertext bytes, so out must hold size + 16
    // bytes.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 1) <= 0 ||
        (associated.size > 0 && EVP_CipherUpdate(ctx, nullptr, &length, associated.data, static_cast<int>(associated.size)) <= 0) ||
        (size > 0 && EVP_CipherUpdate(ctx, out, &length, in, static_cast<int>(size)) <= 0) ||
        EVP_CipherFinal_ex(ctx, out + size, &length) <= 0 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + size) <= 0) {
        throw std::runtime_error("encryption failed");
    }
}

bool AeadKey::open(const std::uint8_t *nonce, const std::uint8_t *in, std::size_t size, std::uint8_t *out, AeadData associated) {
    EVP_CIPHER_CTX *ctx = state_->ctx;
    int length = 0;
    std::uint8_t tag[kAeadTagSize];
    std::memcpy(tag, in + size, kAeadTagSize);
    // The expected tag is set before the final call, which is where the check happens. Any failing
    // step, including a mismatch, yields false.
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, 0) > 0 &&
           (associated.size == 0 || EVP_CipherUpdate(ctx, nullptr, &length, associated.data, static_cast<int>(associated.size)) > 0) &&
           (size == 0 || EVP_CipherUpdate(ctx, out, &length, in, static_cast<int>(size)) > 0) &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) > 0 &&
           EVP_CipherFinal_ex(ctx, out + size, &length) > 0;
}

std::array<std::uint8_t, 16> md5(const std::uint8_t *data, std::size_t size) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr) <= 0) throw std::runtime_error("MD5 failed");
    return digest;
}

std::vector<std::uint8_t> hkdfSha1(const std::vector<std::uint8_t> &key, const std::uint8_t *salt, std::size_t saltSize,
                                   const std::uint8_t *info, std::size_t infoSize, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t size = out.size();
    // The requested length is derived in one call, and a shorter result counts as failure.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1()) > 0 &&
                    // OpenSSL refuses empty salt and info; left unset they are the RFC's defaults.
                    (saltSize == 0 || EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, static_cast<int>(saltSize)) > 0) &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())) > 0 &&
                    (infoSize == 0 || EVP_PKEY_CTX_add1_hkdf_info(ctx, info, static_cast<int>(infoSize)) > 0) &&
                    EVP_PKEY_derive(ctx, out.data(), &size) > 0 && size == length;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw std::runtime_error("HKDF failed");
    return out;
}

namespace {

std::array<std::uint8_t, 32> hmacSha256(const std::uint8_t *key, std::size_t keySize, const std::uint8_t *data, std::size_t size) {
    // HMAC() takes null for an empty key or message only with some versions; a real
    // pointer is always safe.
    static const std::uint8_t none = 0;
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), keySize ? key : &none, static_cast<int>(keySize), size ? data : &none, size, out.data(), &length) ||
        length != out.size()) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

}  // namespace

std::array<std::uint8_t, 32> hkdfSha256Extract(const std::uint8_t *salt, std::size_t saltSize, const std::uint8_t *key, std::size_t keySize) {
    // An absent salt is a string of zeros as long as the hash (RFC 5869, 2.2).
    const std::array<std::uint8_t, 32> zeros{};
    // An all-zero 32-byte salt gives the same result as an absent salt.
    if (saltSize == 0) return hmacSha256(zeros.data(), zeros.size(), key, keySize);
    return hmacSha256(salt, saltSize, key, keySize);
}

std::vector<std::uint8_t> hkdfSha256Expand(const std::uint8_t *prk, std::size_t prkSize, const std::uint8_t *info, std::size_t infoSize,
                                           std::size_t length) {
    constexpr std::size_t kHashSize = 32;
    // The limit of 255 blocks also keeps the one-byte counter from wrapping.
    if (length > 255 * kHashSize) throw std::runtime_error("HKDF failed: output too long");
    std::vector<std::uint8_t> out;
    // Reserved one block beyond the length, so the final append never reallocates.
    out.reserve(length + kHashSize);
    std::vector<std::uint8_t> input;  // T(i-1) | info | i
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        // The first block starts empty; later ones start with the previous 32-byte block. For 42
        // bytes: T1 = HMAC(info|1), T2 = HMAC(T1|info|2), 64 bytes cut to 42.
        input.assign(out.end() - static_cast<std::ptrdiff_t>(counter == 1 ? 0 : kHashSize), out.end());
        if (infoSize) input.insert(input.end(), info, info + infoSize);
        input.push_back(counter);
        const auto block = hmacSha256(prk, prkSize, input.data(), input.size());
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

std::array<std::uint8_t, 16> aes128EncryptBlock(const std::uint8_t *key, const std::uint8_t *block) {
    std::array<std::uint8_t, 16> out{};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    int tail = 0;
    // Padding is off, so exactly one 16-byte block is written and the final call adds nothing. The
    // sum check confirms it.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) > 0 && EVP_CIPHER_CTX_set_padding(ctx, 0) > 0 &&
                    EVP_EncryptUpdate(ctx, out.data(), &length, block, static_cast<int>(out.size())) > 0 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + length, &tail) > 0 && length + tail == static_cast<int>(out.size());
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("AES block encryption failed");
    return out;
}

void randomBytes(std::uint8_t *out, std::size_t size) {
    // size is cast to int, so one call covers at most INT_MAX bytes.
    if (RAND_bytes(out, static_cast<int>(size)) != 1) throw std::runtime_error("no random bytes");
}

void prepareProcess() {
    // OpenSSL's own exit handler must run after the core's (handlers run in reverse
    // order), so that it frees its state once the I/O thread has ended.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}

// Frees the calling thread's OpenSSL state; OpenSSL sets it up again if that thread later uses
// crypto again.
void releaseThread() { OPENSSL_thread_stop(); }

}  // namespace nimbra::ostrel::crypto
