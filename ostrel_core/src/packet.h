#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Raw IP packets as the TUN device hands them over (no link header): reading them,
// rewriting TCP and UDP endpoints in place for the NAT towards the kernel's own stack,
// and building the packets the core answers with. Pure functions over bytes.
namespace nimbra::ostrel {

namespace ipproto {
inline constexpr std::uint8_t icmp = 1;
inline constexpr std::uint8_t tcp = 6;
inline constexpr std::uint8_t udp = 17;
inline constexpr std::uint8_t icmpv6 = 58;
}  // namespace ipproto

namespace tcpflag {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
}  // namespace tcpflag

// One parsed packet. The spans point into the buffer given to parsePacket, which must
// outlive the view. The IP header always starts at offset 0.
struct PacketView {
    // The packet up to the length its IP header gives; trailing bytes are left out.
    std::span<std::uint8_t> bytes;
    int version = 0;  // 4 or 6
    asio::ip::address source;
    asio::ip::address destination;
    // The transport protocol: for IPv6 the one after the extension headers.
    std::uint8_t protocol = 0;
    // A fragment (IPv4 MF or a fragment offset, an IPv6 fragment header): the transport
    // header is not read, so the fields below stay zero and payload is all after the IP headers.
    bool fragment = false;
    std::size_t transportOffset = 0;  // the end of the IP header(s)
    std::size_t payloadOffset = 0;    // the end of the TCP, UDP or ICMP header
    // For UDP it ends where the UDP length says; otherwise at the end of the packet.
    std::span<std::uint8_t> payload;

    // TCP and UDP
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    // TCP
    std::uint8_t tcpFlags = 0;  // tcpflag bits
    std::uint32_t sequence = 0;
    std::uint32_t acknowledgment = 0;
    // ICMP and ICMPv6
    std::uint8_t icmpType = 0;
    std::uint8_t icmpCode = 0;
    bool echoRequest = false;

    bool hasTcpFlag(std::uint8_t flag) const { return (tcpFlags & flag) != 0; }
};

// Nothing when the bytes are not a well-formed IPv4 or IPv6 packet: lengths that do not
// fit, a bad IHL, a truncated extension or transport header. Checksums are not checked.
std::optional<PacketView> parsePacket(std::span<std::uint8_t> bytes);

// The IPv4 header checksum and that of TCP, UDP, ICMP or ICMPv6 (not for fragments). An
// IPv4 UDP checksum of zero means none and passes; over IPv6 it fails.
bool checksumsValid(const PacketView &packet);

// The one's-complement sum of big-endian 16-bit words, folded to 16 bits, on top of
// `initial`. An odd last byte counts as a high half, so only the last part of a
// checksummed range may have an odd length.
std::uint16_t onesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0);
// The Internet checksum (RFC 1071) of the bytes: the complement of their sum.
std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes);
// The sum of the TCP/UDP/ICMPv6 pseudo-header for IPv4 or IPv6 (both addresses the same version).
std::uint16_t pseudoHeaderSum(const asio::ip::address &source, const asio::ip::address &destination,
                              std::uint8_t protocol, std::size_t length);
// The checksum of a transport segment with its pseudo-header; the segment's own checksum
// field must be zero (or the result is zero for a correct one).
std::uint16_t transportChecksum(const asio::ip::address &source, const asio::ip::address &destination,
                                std::uint8_t protocol, std::span<const std::uint8_t> segment);
// RFC 1624 (eqn. 3): the checksum after the covered bytes `before` became `after` (of the
// same, even length), without summing the rest again.
std::uint16_t updateChecksum(std::uint16_t checksum, std::span<const std::uint8_t> before,
                             std::span<const std::uint8_t> after);

// Rewrites the addresses and ports of a TCP or UDP packet in place, fixing the IPv4 header
// checksum and the transport checksum incrementally (a valid one stays valid; a UDP
// checksum of zero stays zero). Updates the view. False, and nothing changed, for a
// fragment, another protocol or addresses of the other IP version.
// With `partialChecksum` (a device offload: the field holds only the pseudo-header's sum,
// which whoever delivers the packet completes over the segment as it then is) only the
// addresses change that sum; the ports are counted when it is completed.
bool rewriteEndpoints(PacketView &packet, const asio::ip::address &source, std::uint16_t sourcePort,
                      const asio::ip::address &destination, std::uint16_t destinationPort, bool partialChecksum = false);

// A UDP datagram in a fresh IPv4 (TTL 64, DF) or IPv6 (hop limit 64) packet, with its
// checksum. Throws std::invalid_argument for addresses of different versions or a payload
// too large for one packet.
std::vector<std::uint8_t> buildUdpPacket(const asio::ip::address &source, std::uint16_t sourcePort,
                                         const asio::ip::address &destination, std::uint16_t destinationPort,
                                         std::span<const std::uint8_t> payload);

// The echo reply to an ICMP or ICMPv6 echo request, from the address it was sent to, with
// the same identifier, sequence and data. Nothing for other packets, fragments, or a
// request to a multicast or broadcast address (a reply cannot come from one).
std::optional<std::vector<std::uint8_t>> buildEchoReply(const PacketView &request);

// The RST that refuses a TCP segment (RFC 9293 3.10.7.1): from its destination, with the
// sequence number its ACK names, or else acknowledging all it carried. Nothing for a
// segment that is itself a RST, a fragment or not TCP.
std::optional<std::vector<std::uint8_t>> buildTcpReset(const PacketView &segment);

}  // namespace nimbra::ostrel
