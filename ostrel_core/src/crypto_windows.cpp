// The crypto backend on Windows: CNG (bcrypt.dll) for AES (GCM and single blocks), MD5,
// HMAC-SHA1, HMAC-SHA256 and random bytes; libsodium for ChaCha20-Poly1305, which CNG lacks before Windows 11 (and
// Wine does not offer at all).
#include "crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

namespace nimbra::ostrel::crypto {

namespace {

// BCryptDecrypt status that open() treats as a failed tag check and answers with false. Any other
// failing status still goes through check and throws.
constexpr NTSTATUS kAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// Any status that BCRYPT_SUCCESS rejects becomes a runtime_error that names the call and shows the
// code as "0x" plus eight hex digits. Those ten characters and the null fit in the 16-byte buffer.
void check(NTSTATUS status, const char *what) {
    if (!BCRYPT_SUCCESS(status)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
        throw std::runtime_error(std::string(what) + " failed (" + code + ")");
    }
}

// Algorithm handles are safe to share between threads; each is opened once and kept
// for the life of the process.
BCRYPT_ALG_HANDLE openAlgorithm(const wchar_t *name, ULONG flags, const wchar_t *chainingMode = nullptr) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    check(BCryptOpenAlgorithmProvider(&handle, name, nullptr, flags), "BCryptOpenAlgorithmProvider");
    if (chainingMode) {
        // The property value is passed as a null-terminated wide string, so its byte size counts
        // the terminator as well.
        const ULONG size = static_cast<ULONG>((std::wcslen(chainingMode) + 1) * sizeof(wchar_t));
        check(BCryptSetProperty(handle, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t *>(chainingMode)), size, 0),
              "BCryptSetProperty(chaining mode)");
    }
    return handle;
}

BCRYPT_ALG_HANDLE aesGcm() {
    // A function-local static is opened on the first call, once, even when threads race, and is
    // not closed afterwards. If openAlgorithm throws, the static stays uninitialised and the next
    // call tries again.
    static const BCRYPT_ALG_HANDLE handle = openAlgorithm(BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_GCM);
    return handle;
}

BCRYPT_ALG_HANDLE aesEcb() {
    // ECB chaining is used only by aes128EncryptBlock, which encrypts exactly one 16-byte block
    // per key.
    static const BCRYPT_ALG_HANDLE handle = openAlgorithm(BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_ECB);
    return handle;
}

BCRYPT_ALG_HANDLE md5Algorithm() {
    static const BCRYPT_ALG_HANDLE handle = openAlgorithm(BCRYPT_MD5_ALGORITHM, 0);
    return handle;
}

BCRYPT_ALG_HANDLE hmacSha1Algorithm() {
    // The HMAC flag lets BCryptCreateHash take a key through digest, which the HKDF functions
    // below rely on.
    static const BCRYPT_ALG_HANDLE handle = openAlgorithm(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return handle;
}

BCRYPT_ALG_HANDLE hmacSha256Algorithm() {
    static const BCRYPT_ALG_HANDLE handle = openAlgorithm(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return handle;
}

// One hash (or HMAC when a key is given) over the concatenation of `parts`.
template <std::size_t N>
std::array<std::uint8_t, N> digest(BCRYPT_ALG_HANDLE algorithm, const std::uint8_t *key, std::size_t keySize,
                                    std::initializer_list<std::pair<const std::uint8_t *, std::size_t>> parts) {
    // N must equal the algorithm's digest length (16, 20 or 32 as used here), because
    // BCryptFinishHash is asked for exactly N bytes. With a null key and size 0 the result is a
    // plain hash.
    BCRYPT_HASH_HANDLE hash = nullptr;
    check(BCryptCreateHash(algorithm, &hash, nullptr, 0, const_cast<PUCHAR>(key), static_cast<ULONG>(keySize), 0), "BCryptCreateHash");
    std::array<std::uint8_t, N> out{};
    NTSTATUS status = 0;
    for (const auto &[data, size] : parts) {
        // Empty parts are skipped, so an absent info or a first HKDF round with no previous block
        // never hands a null or zero-length buffer to BCryptHashData.
        if (size == 0) continue;
        status = BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(size), 0);
        if (!BCRYPT_SUCCESS(status)) break;
    }
    if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, out.data(), static_cast<ULONG>(N), 0);
    // The hash object is destroyed before check can throw, so a failed update or finish does not
    // leak the handle.
    BCryptDestroyHash(hash);
    check(status, "hashing");
    return out;
}

// HKDF-Expand (RFC 5869, 2.3) on the HMAC of `algorithm`.
template <std::size_t HashSize>
std::vector<std::uint8_t> hkdfExpand(BCRYPT_ALG_HANDLE algorithm, const std::uint8_t *prk, std::size_t prkSize, const std::uint8_t *info,
                                     std::size_t infoSize, std::size_t length) {
    // The HKDF counter is one byte, so at most 255 blocks can be made: 8160 bytes for SHA-256 and
    // 5100 for SHA-1.
    if (length > 255 * HashSize) throw std::runtime_error("HKDF failed: output too long");
    std::vector<std::uint8_t> out;
    // Room for one extra block, because the last block is appended whole and only then cut back to
    // `length`.
    out.reserve(length + HashSize);
    std::array<std::uint8_t, HashSize> block{};
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        // T(0) is empty, so the first round feeds nothing from `block`, and each later round feeds
        // the previous block. For example, with length 42 and HashSize 32, round 1 is
        // HMAC(info|1), round 2 is HMAC(T1|info|2), making 64 bytes that are resized to 42.
        const std::size_t previous = counter == 1 ? 0 : HashSize;
        block = digest<HashSize>(algorithm, prk, prkSize, {{block.data(), previous}, {info, infoSize}, {&counter, 1}});
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

void initSodium() {
    // sodium_init returns 0 on its first success, 1 when already initialised and -1 on failure.
    // The static keeps the first outcome, so a failure makes every later call throw.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

// Only the member that matches `cipher` is filled: a CNG key object for AES-GCM, or the raw key
// bytes that libsodium needs on each call for ChaCha20-Poly1305.
struct AeadKey::State {
    AeadCipher cipher;
    BCRYPT_KEY_HANDLE key = nullptr;                                     // AES-GCM
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_KEYBYTES> chachaKey{};  // ChaCha20-Poly1305

    ~State() {
        if (key) BCryptDestroyKey(key);
        // The ChaCha20 key bytes are wiped with sodium_memzero so they do not stay in freed
        // memory. The AES key material lives inside the CNG key object destroyed above.
        sodium_memzero(chachaKey.data(), chachaKey.size());
    }
};

// Throws when the key length does not fit the cipher or when CNG rejects the key; state_ is
// allocated first, so the destructor of State cleans up whatever was set.
AeadKey::AeadKey(AeadCipher cipher, const std::vector<std::uint8_t> &key) : state_(std::make_unique<State>()) {
    state_->cipher = cipher;
    if (cipher == AeadCipher::Chacha20Poly1305) {
        if (key.size() != state_->chachaKey.size()) throw std::runtime_error("cipher set-up failed: key size");
        initSodium();
        std::memcpy(state_->chachaKey.data(), key.data(), key.size());
        return;
    }
    // Any cipher other than ChaCha20-Poly1305 and Aes128Gcm is treated as a 32-byte AES-GCM key.
    if (key.size() != (cipher == AeadCipher::Aes128Gcm ? 16u : 32u)) throw std::runtime_error("cipher set-up failed: key size");
    check(BCryptGenerateSymmetricKey(aesGcm(), &state_->key, nullptr, 0, const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0),
          "BCryptGenerateSymmetricKey");
}

AeadKey::~AeadKey() = default;

namespace {

// BCRYPT_INIT_AUTH_MODE_INFO zeroes the structure and sets its size and version, so no MAC context
// is chained and each seal or open is one whole-message call. The tag buffer is written by
// encryption and read by decryption.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(const std::uint8_t *nonce, std::uint8_t *tag, AeadData associated) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbAuthData = const_cast<PUCHAR>(associated.data);
    info.cbAuthData = static_cast<ULONG>(associated.size);
    info.pbNonce = const_cast<PUCHAR>(nonce);
    info.cbNonce = kAeadNonceSize;
    info.pbTag = tag;
    info.cbTag = kAeadTagSize;
    return info;
}

}  // namespace

// `out` needs size + kAeadTagSize bytes: the ciphertext first, then the tag. For example, with
// size 100 the tag starts at out + 100.
void AeadKey::seal(const std::uint8_t *nonce, const std::uint8_t *in, std::size_t size, std::uint8_t *out, AeadData associated) {
    if (state_->cipher == AeadCipher::Chacha20Poly1305) {
        // The detached form writes the tag separately at out + size; the null tag-length pointer
        // is not needed, because the tag length is fixed.
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + size, nullptr, in, size, associated.data, associated.size, nullptr,
                                                           nonce, state_->chachaKey.data());
        return;
    }
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = gcmInfo(nonce, out + size, associated);
    ULONG written = 0;
    // GCM does not pad, so the output buffer is exactly `size` bytes and anything other than
    // `size` written counts as an error.
    check(BCryptEncrypt(state_->key, const_cast<PUCHAR>(in), static_cast<ULONG>(size), &info, nullptr, 0, out, static_cast<ULONG>(size),
                        &written, 0),
          "BCryptEncrypt");
    if (written != size) throw std::runtime_error("BCryptEncrypt: short output");
}

// `in` holds `size` bytes of ciphertext followed by the tag. A forged or damaged tag gives false;
// other CNG errors throw.
bool AeadKey::open(const std::uint8_t *nonce, const std::uint8_t *in, std::size_t size, std::uint8_t *out, AeadData associated) {
    if (state_->cipher == AeadCipher::Chacha20Poly1305) {
        return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, size, in + size, associated.data, associated.size,
                                                                  nonce, state_->chachaKey.data()) == 0;
    }
    // The tag is copied into a writable local buffer because the mode info takes a non-const tag
    // pointer while `in` is const.
    std::uint8_t tag[kAeadTagSize];
    std::memcpy(tag, in + size, kAeadTagSize);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = gcmInfo(nonce, tag, associated);
    ULONG written = 0;
    const NTSTATUS status =
        BCryptDecrypt(state_->key, const_cast<PUCHAR>(in), static_cast<ULONG>(size), &info, nullptr, 0, out, static_cast<ULONG>(size), &written, 0);
    if (status == kAuthTagMismatch) return false;
    check(status, "BCryptDecrypt");
    // True only when every ciphertext byte was decrypted.
    return written == size;
}

std::array<std::uint8_t, 16> md5(const std::uint8_t *data, std::size_t size) {
    return digest<16>(md5Algorithm(), nullptr, 0, {{data, size}});
}

std::vector<std::uint8_t> hkdfSha1(const std::vector<std::uint8_t> &key, const std::uint8_t *salt, std::size_t saltSize,
                                   const std::uint8_t *info, std::size_t infoSize, std::size_t length) {
    constexpr std::size_t kHashSize = 20;
    // Checked before the extract step, so an oversized request costs no HMAC; hkdfExpand repeats
    // the same bound.
    if (length > 255 * kHashSize) throw std::runtime_error("HKDF failed: output too long");
    // An absent salt is a string of zeros as long as the hash (RFC 5869, 2.2).
    const std::array<std::uint8_t, kHashSize> zeros{};
    // A salt of size 0 is replaced by 20 zeros even when its pointer is not null; the zeros array
    // lives until the expand below returns.
    if (saltSize == 0) {
        salt = zeros.data();
        saltSize = zeros.size();
    }
    // Extract: PRK = HMAC-SHA1 keyed by the salt over the input key; the 20-byte PRK then keys
    // every expand round.
    const auto prk = digest<kHashSize>(hmacSha1Algorithm(), salt, saltSize, {{key.data(), key.size()}});
    return hkdfExpand<kHashSize>(hmacSha1Algorithm(), prk.data(), prk.size(), info, infoSize, length);
}

// HKDF-Extract with SHA-256: an empty salt becomes 32 zero bytes, and the result is HMAC-SHA256
// keyed by the salt over `key`.
std::array<std::uint8_t, 32> hkdfSha256Extract(const std::uint8_t *salt, std::size_t saltSize, const std::uint8_t *key, std::size_t keySize) {
    const std::array<std::uint8_t, 32> zeros{};
    if (saltSize == 0) {
        salt = zeros.data();
        saltSize = zeros.size();
    }
    return digest<32>(hmacSha256Algorithm(), salt, saltSize, {{key, keySize}});
}

std::vector<std::uint8_t> hkdfSha256Expand(const std::uint8_t *prk, std::size_t prkSize, const std::uint8_t *info, std::size_t infoSize,
                                           std::size_t length) {
    // Any prkSize is accepted, since the PRK is only used as the HMAC key.
    return hkdfExpand<32>(hmacSha256Algorithm(), prk, prkSize, info, infoSize, length);
}

std::array<std::uint8_t, 16> aes128EncryptBlock(const std::uint8_t *key, const std::uint8_t *block) {
    BCRYPT_KEY_HANDLE handle = nullptr;
    // `key` must point to 16 bytes. A fresh key object is made per call and destroyed before the
    // status is checked, so nothing leaks when encryption fails.
    check(BCryptGenerateSymmetricKey(aesEcb(), &handle, nullptr, 0, const_cast<PUCHAR>(key), 16, 0), "BCryptGenerateSymmetricKey(ECB)");
    std::array<std::uint8_t, 16> out{};
    ULONG written = 0;
    // No IV and no padding flag, so exactly one 16-byte block goes in and one comes out.
    const NTSTATUS status = BCryptEncrypt(handle, const_cast<PUCHAR>(block), 16, nullptr, nullptr, 0, out.data(), 16, &written, 0);
    BCryptDestroyKey(handle);
    check(status, "BCryptEncrypt(ECB)");
    if (written != out.size()) throw std::runtime_error("BCryptEncrypt(ECB): short output");
    return out;
}

void randomBytes(std::uint8_t *out, std::size_t size) {
    // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG draws from the system
    // generator; `size` is narrowed to ULONG.
    check(BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG), "BCryptGenRandom");
}

// Nothing to do on this backend: algorithm handles open lazily on first use and libsodium
// initialises with the first ChaCha20 key.
void prepareProcess() {}

// Empty here, as this file keeps no per-thread state.
void releaseThread() {}

}  // namespace nimbra::ostrel::crypto
