/*
 * Builds and opens QUIC client Initial packets for versions 1 and 2. `clientInitialKeys` derives
 * the AEAD key, the IV and the header-protection key from the destination connection ID, using
 * HKDF with the version's salt and labels. `openClientInitial` removes header protection, recovers
 * the packet number and decrypts the payload with AES-128-GCM, using the unprotected header as
 * associated data. `cryptoStreamStart` then takes the contiguous start of the CRYPTO stream from
 * the decrypted frames. The header-protection mask is computed from a sample of ciphertext, so
 * sealing encrypts before masking and opening unmasks before decrypting.
 */
#include "quic_initial.h"

#include "byte_reader.h"
#include "crypto.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace nimbra::ostrel::quic {

namespace {

constexpr std::size_t kSampleOffset = 4;  // from the packet number's first byte (RFC 9001, 5.4.2)
constexpr std::size_t kSampleSize = 16;
constexpr std::size_t kMinClientDcid = 8;  // RFC 9000, 7.2
constexpr std::size_t kMaxConnectionId = 20;

// Everything that differs between the two versions for Initial packets: the extraction salt, the
// packet type bits and the HKDF labels.
struct VersionTraits {
    std::array<std::uint8_t, 20> salt;
    std::uint8_t initialType;  // the long header's packet type bits for Initial
    std::string_view keyLabel, ivLabel, hpLabel;
};

// Static objects, so the returned pointers stay valid. Any other version gives null, and every
// caller rejects it.
const VersionTraits *traitsOf(std::uint64_t version) {
    static const VersionTraits v1{{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                   0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a},
                                  0b00, "quic key", "quic iv", "quic hp"};
    static const VersionTraits v2{{0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                   0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9},
                                  0b01, "quicv2 key", "quicv2 iv", "quicv2 hp"};
    if (version == kVersion1) return &v1;
    if (version == kVersion2) return &v2;
    return nullptr;
}

// TLS 1.3's HKDF-Expand-Label (RFC 8446, 7.1) with an empty context.
std::vector<std::uint8_t> expandLabel(std::span<const std::uint8_t> secret, std::string_view label, std::size_t length) {
    constexpr std::string_view prefix = "tls13 ";
    // The info is a 2-byte output length, a 1-byte label length, "tls13 " plus the label, then a
    // zero-length context. For "quic key" with length 16: 00 10, 0e, then the 14 label bytes, then
    // 00.
    std::vector<std::uint8_t> info = {std::uint8_t(length >> 8), std::uint8_t(length), std::uint8_t(prefix.size() + label.size())};
    info.insert(info.end(), prefix.begin(), prefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(0);
    return crypto::hkdfSha256Expand(secret.data(), secret.size(), info.data(), info.size(), length);
}

template <std::size_t N>
std::array<std::uint8_t, N> expandLabelTo(std::span<const std::uint8_t> secret, std::string_view label) {
    const auto bytes = expandLabel(secret, label, N);
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The packet number, as big-endian, is XORed into the last 8 bytes of the IV. Packet number 1
// flips only the lowest bit of byte 11.
std::array<std::uint8_t, 12> nonceFor(const InitialKeys &keys, std::uint64_t packetNumber) {
    std::array<std::uint8_t, 12> nonce = keys.iv;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= std::uint8_t(packetNumber >> (8 * i));
    return nonce;
}

}  // namespace

// HKDF-Extract takes the version's salt as its key and the DCID as input. "client in" expands that
// to a 32-byte client secret, and from it come the 16-byte key, the 12-byte IV and the 16-byte
// header-protection key.
InitialKeys clientInitialKeys(std::uint32_t version, std::span<const std::uint8_t> dcid) {
    const VersionTraits *traits = traitsOf(version);
    if (!traits) throw std::invalid_argument("not a QUIC version with known Initial keys");
    const auto initialSecret = crypto::hkdfSha256Extract(traits->salt.data(), traits->salt.size(), dcid.data(), dcid.size());
    const auto clientSecret = expandLabel(initialSecret, "client in", 32);
    InitialKeys keys;
    keys.key = expandLabelTo<16>(clientSecret, traits->keyLabel);
    keys.iv = expandLabelTo<12>(clientSecret, traits->ivLabel);
    keys.hp = expandLabelTo<16>(clientSecret, traits->hpLabel);
    return keys;
}

std::optional<std::vector<std::uint8_t>> openClientInitial(std::span<const std::uint8_t> datagram) {
    // `r.ok` is tested once after a run of reads, so a datagram too short for the header is caught
    // at those checks.
    ByteReader r{datagram};
    const std::uint64_t first = r.read(1);
    const std::uint64_t version = r.read(4);
    const VersionTraits *traits = traitsOf(version);
    // The high bit marks a long header, and bits 4–5 must equal the version's Initial type (0 for
    // v1, 1 for v2).
    if (!r.ok || !(first & 0x80) || !traits || ((first >> 4) & 0x03) != traits->initialType) return std::nullopt;
    const std::uint64_t dcidLength = r.read(1);
    // A client's first Initial carries a DCID of 8 to 20 bytes, and the keys are derived from it.
    if (dcidLength < kMinClientDcid || dcidLength > kMaxConnectionId) return std::nullopt;
    const auto dcid = r.take(dcidLength);
    const std::uint64_t scidLength = r.read(1);
    if (scidLength > kMaxConnectionId) return std::nullopt;
    r.skip(scidLength);
    r.skip(r.readVarint());  // token
    const std::uint64_t length = r.readVarint();  // packet number and payload
    // The sample must lie inside this packet: it starts 4 bytes after the packet number's start.
    if (!r.ok || length > r.remaining() || length < kSampleOffset + kSampleSize) return std::nullopt;
    const std::size_t pnOffset = r.at;

    const InitialKeys keys = clientInitialKeys(std::uint32_t(version), dcid);
    // The mask is one AES block encryption of the sample under the header-protection key.
    const auto mask = crypto::aes128EncryptBlock(keys.hp.data(), datagram.data() + pnOffset + kSampleOffset);
    // The copy reaches 4 bytes past the packet number's start, the longest a packet number can be,
    // because its real length is known only after unmasking the first byte.
    std::vector<std::uint8_t> header(datagram.begin(), datagram.begin() + std::ptrdiff_t(pnOffset + 4));
    header[0] ^= mask[0] & 0x0f;  // long header: the low four bits are protected
    // The low two bits give the length minus one: for example, 0b01 means 2 bytes.
    const std::size_t pnLength = (header[0] & 0x03) + 1;
    header.resize(pnOffset + pnLength);
    std::uint64_t packetNumber = 0;
    for (std::size_t i = 0; i < pnLength; ++i) {
        // Mask bytes 1 to 4 cover the packet number bytes in order.
        header[pnOffset + i] ^= mask[1 + i];
        packetNumber = (packetNumber << 8) | header[pnOffset + i];
    }
    // With nothing received yet the truncated packet number is the whole one (RFC 9000, A.3).

    const std::size_t sealedSize = std::size_t(length) - pnLength;  // at least the tag: length >= 20, pnLength <= 4
    const std::size_t plainSize = sealedSize - crypto::kAeadTagSize;
    std::vector<std::uint8_t> frames(plainSize);
    const auto nonce = nonceFor(keys, packetNumber);
    crypto::AeadKey aead(crypto::AeadCipher::Aes128Gcm, std::vector<std::uint8_t>(keys.key.begin(), keys.key.end()));
    // The ciphertext follows the packet number, and the associated data is the header with the
    // packet number unmasked. A failed tag check, such as from wrong keys or a damaged datagram,
    // gives nothing.
    if (!aead.open(nonce.data(), datagram.data() + pnOffset + pnLength, plainSize, frames.data(), {header.data(), header.size()})) {
        return std::nullopt;
    }
    return frames;
}

// PADDING, PING and ACK frames are skipped, and CRYPTO frames are collected as (offset, data)
// pieces. Any other frame type, or a frame cut short, ends the scan, and the pieces gathered up to
// then are kept.
std::vector<std::uint8_t> cryptoStreamStart(std::span<const std::uint8_t> frames) {
    std::vector<std::pair<std::uint64_t, std::span<const std::uint8_t>>> pieces;
    ByteReader r{frames};
    while (r.remaining() > 0) {
        const std::uint64_t type = r.readVarint();
        if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
        if (type == 0x02 || type == 0x03) {          // ACK, with ECN counts for 0x03
            r.readVarint();                          // largest acknowledged
            r.readVarint();                          // delay
            const std::uint64_t ranges = r.readVarint();
            r.readVarint();  // first range
            // The loop also stops once the reader fails, so a huge range count in a short buffer
            // does not spin.
            for (std::uint64_t i = 0; i < ranges && r.ok; ++i) {
                r.readVarint();  // gap
                r.readVarint();  // range length
            }
            if (type == 0x03) {
                // The three ECN counts, each a varint.
                for (int i = 0; i < 3; ++i) r.readVarint();
            }
            continue;
        }
        if (type != 0x06) break;  // CRYPTO
        const std::uint64_t offset = r.readVarint();
        const auto data = r.take(r.readVarint());
        if (!r.ok) break;
        pieces.emplace_back(offset, data);
    }
    // Frames may come in any order and overlap; with the pieces sorted by offset the
    // stream grows until the first gap.
    std::stable_sort(pieces.begin(), pieces.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::uint8_t> stream;
    for (const auto &[offset, data] : pieces) {
        // A piece starting beyond the current end leaves a gap, so the stream ends here.
        if (offset > stream.size()) break;
        const std::uint64_t end = offset + data.size();
        // A piece lying wholly within the bytes already gathered adds nothing.
        if (end <= stream.size()) continue;
        // Only the part past the current end is appended. With 100 bytes gathered, a piece at
        // offset 80 of length 50 ends at 130 and adds its last 30 bytes.
        stream.insert(stream.end(), data.end() - std::ptrdiff_t(end - stream.size()), data.end());
    }
    return stream;
}

std::vector<std::uint8_t> sealClientInitial(std::uint32_t version, std::span<const std::uint8_t> dcid,
                                            std::span<const std::uint8_t> scid, std::uint32_t packetNumber,
                                            int packetNumberLength, std::span<const std::uint8_t> frames) {
    const VersionTraits *traits = traitsOf(version);
    if (!traits) throw std::invalid_argument("not a QUIC version with known Initial keys");
    // At most 16000 bytes of frames keep the length field in two bytes.
    if (packetNumberLength < 1 || packetNumberLength > 4 || std::size_t(packetNumberLength) + frames.size() < kSampleOffset ||
        dcid.size() > kMaxConnectionId || scid.size() > kMaxConnectionId || frames.size() > 16000) {
        // pnLength plus frames of at least 4 bytes, with the 16-byte tag, gives at least 20 bytes
        // from the packet number's start, so the sample fits. 16000 + 4 + 16 stays under 16383,
        // the largest two-byte varint.
        throw std::invalid_argument("no Initial packet can carry this");
    }
    const std::size_t pnLength = std::size_t(packetNumberLength);
    // The first byte holds the long-header and fixed bits (0xc0), the version's Initial type in
    // bits 4–5 and the packet number length minus one in the low two bits.
    std::vector<std::uint8_t> packet = {std::uint8_t(0xc0 | (traits->initialType << 4) | (pnLength - 1)), std::uint8_t(version >> 24),
                                        std::uint8_t(version >> 16), std::uint8_t(version >> 8), std::uint8_t(version)};
    packet.push_back(std::uint8_t(dcid.size()));
    packet.insert(packet.end(), dcid.begin(), dcid.end());
    packet.push_back(std::uint8_t(scid.size()));
    packet.insert(packet.end(), scid.begin(), scid.end());
    // A token length of zero, written as a one-byte varint.
    packet.push_back(0);  // no token
    const std::size_t length = pnLength + frames.size() + crypto::kAeadTagSize;
    // Always a two-byte varint, as clients write it before the payload is known.
    packet.insert(packet.end(), {std::uint8_t(0x40 | (length >> 8)), std::uint8_t(length)});
    const std::size_t pnOffset = packet.size();
    // The packet number is written big-endian in pnLength bytes: 0x0102 with length 2 gives 01 02.
    for (std::size_t i = pnLength; i-- > 0;) packet.push_back(std::uint8_t(packetNumber >> (8 * i)));

    const InitialKeys keys = clientInitialKeys(version, dcid);
    // The nonce uses the full packetNumber argument, not only the bytes written into the header.
    const auto nonce = nonceFor(keys, packetNumber);
    const std::size_t headerSize = packet.size();
    packet.resize(headerSize + frames.size() + crypto::kAeadTagSize);
    crypto::AeadKey aead(crypto::AeadCipher::Aes128Gcm, std::vector<std::uint8_t>(keys.key.begin(), keys.key.end()));
    // The associated data is the whole unprotected header, packet number included. The ciphertext
    // and tag fill the space reserved above.
    aead.seal(nonce.data(), frames.data(), frames.size(), packet.data() + headerSize, {packet.data(), headerSize});

    // The sample is ciphertext, so the mask can only be computed after sealing, and masking must
    // be the last step.
    const auto mask = crypto::aes128EncryptBlock(keys.hp.data(), packet.data() + pnOffset + kSampleOffset);
    // For a long header, the low four bits of the first byte are protected: the reserved bits and
    // the packet number length.
    packet[0] ^= mask[0] & 0x0f;
    for (std::size_t i = 0; i < pnLength; ++i) packet[pnOffset + i] ^= mask[1 + i];
    return packet;
}

}  // namespace nimbra::ostrel::quic
