#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The Shadowsocks AEAD construction: a random salt per direction, a session subkey from
// HKDF-SHA1(master key, salt, "ss-subkey"), and a stream of chunks, each an encrypted
// two-byte length and an encrypted payload, sealed with a little-endian counter nonce.
namespace nimbra::ostrel::ss {

enum class Method { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

std::optional<Method> methodFromName(std::string_view name);
std::size_t keySize(Method method);

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPayload = 0x3FFF;

// The master key from a password, as EVP_BytesToKey with MD5 and no salt derives it.
std::vector<std::uint8_t> masterKey(std::string_view password, std::size_t size);

// Decryption failed: a wrong key or tampered bytes. The connection must be dropped.
class AuthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Aead;

// One direction of sending: the first output starts with the salt.
class Encoder {
public:
    Encoder(Method method, const std::vector<std::uint8_t> &master);
    // For tests: a fixed salt instead of a random one.
    Encoder(Method method, const std::vector<std::uint8_t> &master, std::vector<std::uint8_t> salt);
    ~Encoder();
    Encoder(Encoder &&) noexcept;

    // Appends the sealed chunks for `size` bytes (split at kMaxPayload) to `out`.
    void encode(const std::uint8_t *data, std::size_t size, std::vector<std::uint8_t> &out);

private:
    std::unique_ptr<Aead> aead_;
    std::vector<std::uint8_t> salt_;
    bool saltSent_ = false;
};

// One direction of receiving: takes bytes as they arrive, in any split, and yields the
// plaintext of every complete chunk. Throws AuthError.
class Decoder {
public:
    Decoder(Method method, const std::vector<std::uint8_t> &master);
    ~Decoder();
    Decoder(Decoder &&) noexcept;

    void feed(const std::uint8_t *data, std::size_t size, std::vector<std::uint8_t> &plain);

private:
    Method method_;
    std::vector<std::uint8_t> master_;
    std::unique_ptr<Aead> aead_;
    std::vector<std::uint8_t> pending_;
    std::size_t payloadSize_ = 0;  // 0 while a length block is awaited
};

// The SOCKS-style address that starts the first chunk of a connection and every UDP
// packet.
std::vector<std::uint8_t> addressHeader(const std::string &host, std::uint16_t port);

// What an address header names, and how many bytes it took.
struct ParsedAddress {
    std::string host;  // an address literal for the IPv4 and IPv6 forms, else the name
    std::uint16_t port = 0;
    std::size_t size = 0;
};

// The address header at the start of `bytes`; nothing when it is truncated, of an
// unknown type or an empty name.
std::optional<ParsedAddress> parseAddressHeader(std::span<const std::uint8_t> bytes);

// The UDP relay: every packet stands alone as salt || AEAD(subkey(salt), all-zero nonce,
// address header || datagram), so each one carries its own salt and key.
// Seals `plain` (address header and datagram) into one packet with a fresh random salt.
std::vector<std::uint8_t> sealPacket(Method method, const std::vector<std::uint8_t> &master, std::span<const std::uint8_t> plain);
// The plain bytes of one packet; nothing when it is too short or fails authentication.
std::optional<std::vector<std::uint8_t>> openPacket(Method method, const std::vector<std::uint8_t> &master,
                                                    std::span<const std::uint8_t> packet);

}  // namespace nimbra::ostrel::ss
