/*
 * Implements both directions of a Shadowsocks AEAD stream and its standalone UDP packets. A
 * password becomes a master key through masterKey, and each salt turns that into a session subkey
 * held by an Aead whose counter nonce advances on every seal or open. Encoder puts the salt before
 * its first output and then emits length and payload chunks. Decoder buffers arriving bytes,
 * builds its Aead once the peer's salt is complete, and keeps a decoded length across calls until
 * its payload arrives. addressHeader and parseAddressHeader write and read the target address.
 */
#include "shadowsocks.h"

#include "crypto.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace nimbra::ostrel::ss {

namespace {

// Chacha20Poly1305, and any value outside the enum, falls out of the switch to the
// ChaCha20-Poly1305 cipher.
crypto::AeadCipher cipherOf(Method method) {
    switch (method) {
    case Method::Aes128Gcm: return crypto::AeadCipher::Aes128Gcm;
    case Method::Aes256Gcm: return crypto::AeadCipher::Aes256Gcm;
    case Method::Chacha20Poly1305: break;
    }
    return crypto::AeadCipher::Chacha20Poly1305;
}

// The salt is keySize bytes, as long as the key, the info string is passed without its terminating
// NUL, and the subkey is keySize bytes too.
std::vector<std::uint8_t> subkey(Method method, const std::vector<std::uint8_t> &master, const std::uint8_t *salt) {
    static const char info[] = "ss-subkey";
    return crypto::hkdfSha1(master, salt, keySize(method), reinterpret_cast<const std::uint8_t *>(info), sizeof info - 1,
                            keySize(method));
}

}  // namespace

// One AEAD key with its little-endian counter nonce.
class Aead {
public:
    Aead(Method method, const std::vector<std::uint8_t> &key) : key_(cipherOf(method), key) {}

    // out receives size bytes then the tag.
    void seal(const std::uint8_t *in, std::size_t size, std::uint8_t *out) {
        key_.seal(nonce_.data(), in, size, out);
        advance();
    }

    // in holds size bytes then the tag; out receives size bytes.
    void open(const std::uint8_t *in, std::size_t size, std::uint8_t *out) {
        if (!key_.open(nonce_.data(), in, size, out)) throw AuthError("shadowsocks: authentication failed");
        advance();
    }

private:
    // Little-endian increment with carry: byte 0 goes up first and the next byte only on
    // wraparound, so ff 00 … becomes 00 01 …. Seal and open each use up one nonce, so both ends
    // must handle length and payload blocks in the same order.
    void advance() {
        for (std::uint8_t &byte : nonce_) {
            if (++byte != 0) break;
        }
    }

    crypto::AeadKey key_;
    std::array<std::uint8_t, crypto::kAeadNonceSize> nonce_{};
};

std::optional<Method> methodFromName(std::string_view name) {
    if (name == "aes-128-gcm") return Method::Aes128Gcm;
    if (name == "aes-256-gcm") return Method::Aes256Gcm;
    if (name == "chacha20-ietf-poly1305" || name == "chacha20-poly1305") return Method::Chacha20Poly1305;
    return std::nullopt;
}

std::size_t keySize(Method method) { return method == Method::Aes128Gcm ? 16 : 32; }

// Each round hashes the previous digest followed by the password: D1 = MD5(password), D2 = MD5(D1
// || password), and so on. A 32-byte key takes two rounds and a 16-byte key one, and the resize
// cuts off any excess.
std::vector<std::uint8_t> masterKey(std::string_view password, std::size_t size) {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> previous;
    while (key.size() < size) {
        std::vector<std::uint8_t> input = previous;
        input.insert(input.end(), password.begin(), password.end());
        const auto digest = crypto::md5(input.data(), input.size());
        previous.assign(digest.begin(), digest.end());
        key.insert(key.end(), digest.begin(), digest.end());
    }
    key.resize(size);
    return key;
}

// The delegated constructor gets a random salt of keySize bytes, the length the peer reads before
// it builds its subkey.
Encoder::Encoder(Method method, const std::vector<std::uint8_t> &master)
    : Encoder(method, master, [&] {
          std::vector<std::uint8_t> salt(keySize(method));
          crypto::randomBytes(salt.data(), salt.size());
          return salt;
      }()) {}

Encoder::Encoder(Method method, const std::vector<std::uint8_t> &master, std::vector<std::uint8_t> salt)
    : aead_(std::make_unique<Aead>(method, subkey(method, master, salt.data()))), salt_(std::move(salt)) {}

Encoder::~Encoder() = default;
Encoder::Encoder(Encoder &&) noexcept = default;

void Encoder::encode(const std::uint8_t *data, std::size_t size, std::vector<std::uint8_t> &out) {
    // The salt goes out once, on the first call, even when that call carries no data.
    if (!saltSent_) {
        out.insert(out.end(), salt_.begin(), salt_.end());
        saltSent_ = true;
    }
    while (size > 0) {
        const std::size_t part = std::min(size, kMaxPayload);
        const std::size_t at = out.size();
        // Each chunk takes 2 + 16 bytes for the sealed big-endian length and part + 16 for the
        // sealed payload. For example, 20000 bytes become chunks of 16383 and 3617 bytes, which
        // add 68 bytes of overhead.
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
    // Nothing is consumed until the peer's salt is complete. Once the Aead exists, the salt is
    // skipped here and then removed, together with the consumed chunks, by the erase at the end.
    if (!aead_) {
        if (pending_.size() < saltSize) return;
        aead_ = std::make_unique<Aead>(method_, subkey(method_, master_, pending_.data()));
        offset = saltSize;
    }
    while (true) {
        const std::size_t available = pending_.size() - offset;
        // payloadSize_ survives between calls, so a length block decoded in one feed waits for its
        // payload in a later one.
        if (payloadSize_ == 0) {
            if (available < 2 + kTagSize) break;
            std::uint8_t length[2];
            aead_->open(pending_.data() + offset, 2, length);
            // The mask keeps the low 14 bits, capping a length at kMaxPayload; a zero length is
            // refused as an empty chunk.
            payloadSize_ = ((std::size_t(length[0]) << 8) | length[1]) & kMaxPayload;
            offset += 2 + kTagSize;
            if (payloadSize_ == 0) throw AuthError("shadowsocks: empty chunk");
            continue;
        }
        // A payload is opened only when it and its tag are fully buffered, and its plaintext is
        // appended after what plain already holds.
        if (available < payloadSize_ + kTagSize) break;
        const std::size_t at = plain.size();
        plain.resize(at + payloadSize_);
        aead_->open(pending_.data() + offset, payloadSize_, plain.data() + at);
        offset += payloadSize_ + kTagSize;
        payloadSize_ = 0;
    }
    // Only whole blocks are dropped; a partial block stays in pending_ for the next call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

// An address literal gets type 1 (4 bytes) or type 4 (16 bytes); anything else goes out as a name
// of type 3 with a one-byte length. For example, "a.b" port 443 becomes 03 03 'a' '.' 'b' 01 bb.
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

// Each case checks that the whole header, port included, is present, so the port read after the
// switch stays in bounds. size reports the bytes consumed, which for a name is 2 + length + 2.
std::optional<ParsedAddress> parseAddressHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    ParsedAddress parsed;
    std::size_t offset = 1;
    switch (bytes[0]) {
    case 1: {
        if (bytes.size() < 1 + 4 + 2) return std::nullopt;
        asio::ip::address_v4::bytes_type address;
        std::memcpy(address.data(), bytes.data() + offset, address.size());
        parsed.host = asio::ip::make_address_v4(address).to_string();
        offset += address.size();
        break;
    }
    case 3: {
        if (bytes.size() < 2) return std::nullopt;
        const std::size_t length = bytes[1];
        if (length == 0 || bytes.size() < 2 + length + 2) return std::nullopt;
        parsed.host.assign(reinterpret_cast<const char *>(bytes.data() + 2), length);
        offset = 2 + length;
        break;
    }
    case 4: {
        if (bytes.size() < 1 + 16 + 2) return std::nullopt;
        asio::ip::address_v6::bytes_type address;
        std::memcpy(address.data(), bytes.data() + offset, address.size());
        parsed.host = asio::ip::make_address_v6(address).to_string();
        offset += address.size();
        break;
    }
    default: return std::nullopt;
    }
    parsed.port = static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
    parsed.size = offset + 2;
    return parsed;
}

namespace {

// The relay never reuses a subkey, so its nonce stays at zero.
constexpr std::array<std::uint8_t, crypto::kAeadNonceSize> kPacketNonce{};

}  // namespace

// The packet is laid out as salt, ciphertext, tag, and the subkey comes from the salt freshly
// drawn into its front, so each packet has its own key.
std::vector<std::uint8_t> sealPacket(Method method, const std::vector<std::uint8_t> &master, std::span<const std::uint8_t> plain) {
    const std::size_t saltSize = keySize(method);
    std::vector<std::uint8_t> packet(saltSize + plain.size() + kTagSize);
    crypto::randomBytes(packet.data(), saltSize);
    crypto::AeadKey key(cipherOf(method), subkey(method, master, packet.data()));
    key.seal(kPacketNonce.data(), plain.data(), plain.size(), packet.data() + saltSize);
    return packet;
}

std::optional<std::vector<std::uint8_t>> openPacket(Method method, const std::vector<std::uint8_t> &master,
                                                    std::span<const std::uint8_t> packet) {
    const std::size_t saltSize = keySize(method);
    if (packet.size() < saltSize + kTagSize) return std::nullopt;
    const std::size_t size = packet.size() - saltSize - kTagSize;
    // One spare byte keeps the output pointer valid for an empty datagram.
    std::vector<std::uint8_t> plain(size + 1);
    crypto::AeadKey key(cipherOf(method), subkey(method, master, packet.data()));
    if (!key.open(kPacketNonce.data(), packet.data() + saltSize, size, plain.data())) return std::nullopt;
    plain.resize(size);
    return plain;
}

}  // namespace nimbra::ostrel::ss
