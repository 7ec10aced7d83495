#pragma once

// The primitives the protocols use, behind one interface. Each platform links one
// backend: crypto_openssl.cpp (Linux) or crypto_windows.cpp (CNG, with libsodium for
// ChaCha20-Poly1305).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nimbra::ostrel::crypto {

enum class AeadCipher { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

// Associated data of one AEAD call (none for the protocols here; the known-answer tests
// use it).
struct AeadData {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
};

// One AEAD key, set up once; every call takes its own 12-byte nonce.
class AeadKey {
public:
    // `key` is 16 bytes for AES-128-GCM, 32 for the others. Throws std::runtime_error.
    AeadKey(AeadCipher cipher, const std::vector<std::uint8_t> &key);
    ~AeadKey();
    AeadKey(const AeadKey &) = delete;
    AeadKey &operator=(const AeadKey &) = delete;

    // out receives size bytes of ciphertext, then the tag. Throws std::runtime_error.
    void seal(const std::uint8_t *nonce, const std::uint8_t *in, std::size_t size, std::uint8_t *out, AeadData associated = {});
    // in holds size bytes of ciphertext, then the tag; out receives size bytes. False when
    // the tag does not match (out is then unspecified).
    bool open(const std::uint8_t *nonce, const std::uint8_t *in, std::size_t size, std::uint8_t *out, AeadData associated = {});

    struct State;

private:
    std::unique_ptr<State> state_;
};

std::array<std::uint8_t, 16> md5(const std::uint8_t *data, std::size_t size);

// HKDF (RFC 5869) with HMAC-SHA1. Throws std::runtime_error.
std::vector<std::uint8_t> hkdfSha1(const std::vector<std::uint8_t> &key, const std::uint8_t *salt, std::size_t saltSize,
                                   const std::uint8_t *info, std::size_t infoSize, std::size_t length);

// HKDF (RFC 5869) with HMAC-SHA256 in its two steps, as QUIC derives its Initial keys:
// extract gives the 32-byte pseudorandom key, expand draws `length` bytes (at most
// 255 * 32) from it. An empty salt stands for 32 zero bytes. Throw std::runtime_error.
std::array<std::uint8_t, 32> hkdfSha256Extract(const std::uint8_t *salt, std::size_t saltSize, const std::uint8_t *key, std::size_t keySize);
std::vector<std::uint8_t> hkdfSha256Expand(const std::uint8_t *prk, std::size_t prkSize, const std::uint8_t *info, std::size_t infoSize,
                                           std::size_t length);

// AES-128 encryption of one 16-byte block with a 16-byte key (ECB, no padding): QUIC's
// header-protection mask. Throws std::runtime_error.
std::array<std::uint8_t, 16> aes128EncryptBlock(const std::uint8_t *key, const std::uint8_t *block);

// Bytes from the system's secure generator. Throws std::runtime_error.
void randomBytes(std::uint8_t *out, std::size_t size);

// prepareProcess is called once before the core registers its exit handler; releaseThread
// on the I/O thread as that thread ends and on a caller's thread as each export returns,
// for backends that keep process or per-thread state.
void prepareProcess();
void releaseThread();

}  // namespace nimbra::ostrel::crypto
