#pragma once

// QUIC's Initial packets as a client sends them (RFC 9001, 5; RFC 9369 for version 2):
// their keys come from the Destination Connection ID alone, so anyone on the path can
// read the ClientHello inside. Pure functions over bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nimbra::ostrel::quic {

inline constexpr std::uint32_t kVersion1 = 0x00000001;
inline constexpr std::uint32_t kVersion2 = 0x6b3343cf;

struct InitialKeys {
    std::array<std::uint8_t, 16> key{};  // AES-128-GCM
    std::array<std::uint8_t, 12> iv{};
    std::array<std::uint8_t, 16> hp{};   // header protection, AES-128
};

// The keys of a client's Initial packets for `version` (kVersion1 or kVersion2), from the
// Destination Connection ID of its first Initial. Throws std::invalid_argument for
// another version, std::runtime_error when the crypto backend fails.
InitialKeys clientInitialKeys(std::uint32_t version, std::span<const std::uint8_t> dcid);

// The frames of the client Initial that starts `datagram`: header protection removed and
// the payload opened with the keys of its Destination Connection ID. Nothing when the
// datagram does not start with an Initial of version 1 or 2 whose connection ID a client
// may choose (8 to 20 bytes), or the packet does not authenticate with those keys.
// Throws std::runtime_error when the crypto backend fails.
std::optional<std::vector<std::uint8_t>> openClientInitial(std::span<const std::uint8_t> datagram);

// The CRYPTO stream carried by Initial `frames`, reassembled by offset from 0 on as far as
// it is contiguous. The walk stops at a malformed frame or one an Initial does not carry
// (anything but PADDING, PING, ACK and CRYPTO), keeping what came before it.
std::vector<std::uint8_t> cryptoStreamStart(std::span<const std::uint8_t> frames);

// A protected client Initial carrying `frames` (no token), as openClientInitial reads it:
// the tests and the fuzz target build their packets with it. `packetNumberLength` is 1 to
// 4, and the packet number and frames together need at least 4 bytes for the
// header-protection sample. Throws std::invalid_argument otherwise.
std::vector<std::uint8_t> sealClientInitial(std::uint32_t version, std::span<const std::uint8_t> dcid,
                                            std::span<const std::uint8_t> scid, std::uint32_t packetNumber,
                                            int packetNumberLength, std::span<const std::uint8_t> frames);

}  // namespace nimbra::ostrel::quic
