/*
 * Reads raw IP packets into PacketView spans, rewrites TCP and UDP endpoints in place, and builds
 * fresh UDP, echo reply and RST packets. parsePacket runs parseIpv4 or parseIpv6 to trim the
 * buffer to the IP length and find the transport header, then parseTransport fills in ports, flags
 * or ICMP fields. checksumsValid, rewriteEndpoints and the builders all rely on the offsets that
 * parsing leaves in the view. The builders share ipPacket, which writes an option-free header and
 * leaves a zeroed transport part that each builder fills and then checksums last. Every checksum
 * goes through onesComplementSum, either summed anew or patched by updateChecksum when only a few
 * words change.
 */
#include "packet.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace nimbra::ostrel {

namespace {

constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::size_t kUdpHeaderSize = 8;
constexpr std::size_t kIcmpHeaderSize = 8;  // type, code, checksum and four more (id and sequence for echo)
// Serves as both the IPv4 TTL and the IPv6 hop limit of every packet that ipPacket builds.
constexpr std::uint8_t kTtl = 64;

constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kIcmpv6EchoRequest = 128;
constexpr std::uint8_t kIcmpv6EchoReply = 129;

// IPv6 extension headers walked to reach the transport header.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kDestinationOptions = 60;

using Bytes = std::vector<std::uint8_t>;

// Big-endian read with no bounds check; callers must ensure that at + 1 lies inside the span (at +
// 3 for read32).
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint16_t(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t(read16(bytes, at)) << 16 | read16(bytes, at + 2);
}

void write16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = std::uint8_t(value >> 8);
    bytes[at + 1] = std::uint8_t(value);
}

void write32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    write16(bytes, at, std::uint16_t(value >> 16));
    write16(bytes, at + 2, std::uint16_t(value));
}

// Adds the carries back into the low 16 bits until none remain; for example, 0x1FFFE becomes
// 0xFFFE + 1 = 0xFFFF.
std::uint16_t fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint16_t(sum);
}

// The address as the bytes it has on the wire: 4 for IPv4, 16 for IPv6.
struct AddressBytes {
    // Sized for IPv6; an IPv4 address fills only the first four bytes, and size says how many of
    // them count.
    std::array<std::uint8_t, 16> data{};
    std::size_t size = 0;

    explicit AddressBytes(const asio::ip::address &address) {
        if (address.is_v4()) {
            const auto v4 = address.to_v4().to_bytes();
            std::copy(v4.begin(), v4.end(), data.begin());
            size = v4.size();
        } else {
            data = address.to_v6().to_bytes();
            size = data.size();
        }
    }
    std::span<const std::uint8_t> span() const { return {data.data(), size}; }
};

// Reads 4 or 16 bytes at `at`; any version other than 4 is read as IPv6, and the caller must
// already have checked that the bytes are present.
asio::ip::address addressAt(std::span<const std::uint8_t> bytes, std::size_t at, int version) {
    if (version == 4) {
        asio::ip::address_v4::bytes_type v4;
        std::copy_n(bytes.begin() + at, v4.size(), v4.begin());
        return asio::ip::address_v4(v4);
    }
    asio::ip::address_v6::bytes_type v6;
    std::copy_n(bytes.begin() + at, v6.size(), v6.begin());
    return asio::ip::address_v6(v6);
}

void writeAddress(std::span<std::uint8_t> bytes, std::size_t at, const asio::ip::address &address) {
    const AddressBytes raw(address);
    std::copy(raw.span().begin(), raw.span().end(), bytes.begin() + at);
}

// Where the addresses sit in the IP header.
std::size_t sourceOffset(int version) { return version == 4 ? 12 : 8; }
// Within each header the destination directly follows the source, so rewriteEndpoints can treat
// both addresses as one run of bytes.
std::size_t destinationOffset(int version) { return version == 4 ? 16 : 24; }

bool isIcmp(int version, std::uint8_t protocol) {
    return (version == 4 && protocol == ipproto::icmp) || (version == 6 && protocol == ipproto::icmpv6);
}

// Fills in the IPv4 header fields; returns false when the packet is malformed.
bool parseIpv4(PacketView &view) {
    const auto bytes = view.bytes;
    if (bytes.size() < kIpv4HeaderSize) return false;
    // IHL counts 32-bit words, so an IHL of 5 gives 20 bytes and an IHL of 15 gives the maximum of
    // 60.
    const std::size_t headerLength = std::size_t(bytes[0] & 0x0F) * 4;
    const std::size_t totalLength = read16(bytes, 2);
    if (headerLength < kIpv4HeaderSize || totalLength < headerLength || totalLength > bytes.size()) return false;
    // Drops any bytes past the IP total length, so later length checks and checksums see only the
    // packet; for example, a 46-byte buffer holding a 40-byte packet becomes 40 bytes.
    view.bytes = bytes.first(totalLength);
    const std::uint16_t fragmentField = read16(bytes, 6);
    // The packet is a fragment when More Fragments is set or the offset is nonzero; DF (0x4000) is
    // masked out, so an unfragmented DF packet counts as whole.
    view.fragment = (fragmentField & 0x2000) != 0 || (fragmentField & 0x1FFF) != 0;
    view.protocol = bytes[9];
    view.transportOffset = headerLength;
    return true;
}

// Fills in the IPv6 header fields, walking the extension headers to the transport header.
bool parseIpv6(PacketView &view) {
    const auto bytes = view.bytes;
    if (bytes.size() < kIpv6HeaderSize) return false;
    // The payload length field excludes the fixed 40-byte header, so that header is added back
    // here.
    const std::size_t totalLength = kIpv6HeaderSize + read16(bytes, 4);
    if (totalLength > bytes.size()) return false;
    const auto packet = bytes.first(totalLength);
    view.bytes = packet;
    std::uint8_t next = packet[6];
    std::size_t at = kIpv6HeaderSize;
    for (;;) {
        if (next == kHopByHop || next == kRouting || next == kDestinationOptions) {
            // Hop-by-hop options may only come first (RFC 8200 4.1).
            if (next == kHopByHop && at != kIpv6HeaderSize) return false;
            // Each check subtracts `at` from the size instead of adding a length to `at`; `at`
            // never passes the packet size, so these checks cannot wrap.
            if (packet.size() - at < 2) return false;
            // The length byte counts 8-byte units beyond the first 8, so 0 means 8 bytes and 1
            // means 16.
            const std::size_t length = (std::size_t(packet[at + 1]) + 1) * 8;
            if (packet.size() - at < length) return false;
            next = packet[at];
            at += length;
        } else if (next == kFragment) {
            if (packet.size() - at < 8) return false;
            // The fragment offset sits in the top 13 bits and the M flag in bit 0; the 0xFFF9 mask
            // ignores the two reserved bits.
            const std::uint16_t offsetAndMore = read16(packet, at + 2);
            next = packet[at];
            at += 8;
            // An atomic fragment (offset 0, no more) is a whole packet (RFC 6946).
            if ((offsetAndMore & 0xFFF9) != 0) {
                // A real fragment stops the walk: `next` is then the protocol of the fragmented
                // payload, and `at` points just past the fragment header.
                view.fragment = true;
                break;
            }
        } else {
            // Any other next-header value ends the walk and is reported as the protocol, whether
            // it is a transport protocol or an unknown header.
            break;
        }
    }
    view.protocol = next;
    view.transportOffset = at;
    return true;
}

bool parseTransport(PacketView &view) {
    const auto packet = view.bytes;
    const std::size_t at = view.transportOffset;
    // Neither IP parser leaves transportOffset past the packet size, so this subtraction cannot
    // wrap.
    const std::size_t available = packet.size() - at;
    // For fragments the transport header is never read, even in a first fragment, so the payload
    // is everything after the IP headers.
    if (view.fragment) {
        view.payloadOffset = at;
        view.payload = packet.subspan(at);
        return true;
    }
    if (view.protocol == ipproto::tcp) {
        if (available < kTcpHeaderSize) return false;
        // The data offset is the top nibble of byte 12, counted in 32-bit words: 5 gives 20 bytes,
        // and 8 gives 32 bytes with options.
        const std::size_t headerLength = std::size_t(packet[at + 12] >> 4) * 4;
        if (headerLength < kTcpHeaderSize || headerLength > available) return false;
        view.sourcePort = read16(packet, at);
        view.destinationPort = read16(packet, at + 2);
        view.sequence = read32(packet, at + 4);
        view.acknowledgment = read32(packet, at + 8);
        view.tcpFlags = packet[at + 13];
        view.payloadOffset = at + headerLength;
        view.payload = packet.subspan(view.payloadOffset);
    } else if (view.protocol == ipproto::udp) {
        if (available < kUdpHeaderSize) return false;
        const std::size_t length = read16(packet, at + 4);
        // Zero would be an IPv6 jumbogram, which a TUN device never carries.
        if (length < kUdpHeaderSize || length > available) return false;
        view.sourcePort = read16(packet, at);
        view.destinationPort = read16(packet, at + 2);
        view.payloadOffset = at + kUdpHeaderSize;
        // The payload ends where the UDP length says, not at the packet end; for example, a length
        // of 20 gives 12 payload bytes even if the IP packet is longer.
        view.payload = packet.subspan(view.payloadOffset, length - kUdpHeaderSize);
    } else if (isIcmp(view.version, view.protocol)) {
        if (available < kIcmpHeaderSize) return false;
        view.icmpType = packet[at];
        view.icmpCode = packet[at + 1];
        // The request type differs by version, and only code 0 counts as an echo request.
        const std::uint8_t request = view.version == 4 ? kIcmpEchoRequest : kIcmpv6EchoRequest;
        view.echoRequest = view.icmpType == request && view.icmpCode == 0;
        view.payloadOffset = at + kIcmpHeaderSize;
        view.payload = packet.subspan(view.payloadOffset);
    } else {
        // Other protocols are left unread, and their payload is everything after the IP headers.
        view.payloadOffset = at;
        view.payload = packet.subspan(at);
    }
    return true;
}

// The bytes a transport checksum covers: for UDP as far as its length says.
std::span<const std::uint8_t> segmentOf(const PacketView &packet) {
    const auto segment = packet.bytes.subspan(packet.transportOffset);
    // Relies on the UDP length that parseTransport already checked, so this must only be given
    // views that came from parsePacket.
    if (packet.protocol == ipproto::udp) return segment.first(read16(segment, 4));
    return segment;
}

void checkSameVersion(const asio::ip::address &source, const asio::ip::address &destination) {
    if (source.is_v4() != destination.is_v4()) {
        throw std::invalid_argument("source and destination addresses are of different IP versions");
    }
}

// A fresh IP header without options for `transportSize` bytes of `protocol`; the
// transport part follows, zeroed, for the caller to fill in.
Bytes ipPacket(const asio::ip::address &source, const asio::ip::address &destination, std::uint8_t protocol,
               std::size_t transportSize) {
    checkSameVersion(source, destination);
    const bool v4 = source.is_v4();
    const std::size_t headerSize = v4 ? kIpv4HeaderSize : kIpv6HeaderSize;
    // IPv4's total length covers the header as well, so its transport part may be at most 65515
    // bytes; IPv6's payload length covers only what follows the fixed header, which allows 65535.
    if (transportSize > 0xFFFF - (v4 ? headerSize : 0)) {
        throw std::invalid_argument("payload too large for one IP packet");
    }
    Bytes out(headerSize + transportSize);
    const std::span<std::uint8_t> bytes(out);
    const int version = v4 ? 4 : 6;
    if (v4) {
        // Version 4 with IHL 5, meaning no options.
        bytes[0] = 0x45;
        write16(bytes, 2, std::uint16_t(out.size()));
        write16(bytes, 6, 0x4000);  // DF; the identification may stay zero (RFC 6864)
        bytes[8] = kTtl;
        bytes[9] = protocol;
    } else {
        // Version 6 with the traffic class and flow label left zero.
        bytes[0] = 0x60;
        write16(bytes, 4, std::uint16_t(transportSize));
        bytes[6] = protocol;
        bytes[7] = kTtl;
    }
    writeAddress(bytes, sourceOffset(version), source);
    writeAddress(bytes, destinationOffset(version), destination);
    // Computed after every other header field is written, while the checksum field itself is still
    // zero.
    if (v4) write16(bytes, 10, internetChecksum(bytes.first(kIpv4HeaderSize)));
    return out;
}

}  // namespace

std::uint16_t onesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
    std::uint64_t sum = initial;
    std::size_t i = 0;
    // Sums whole 16-bit words in 64 bits, so no carry can overflow before fold runs.
    for (; i + 1 < bytes.size(); i += 2) sum += std::uint32_t(bytes[i] << 8 | bytes[i + 1]);
    // An odd trailing byte is padded with a zero low byte; for example, a final 0xAB adds 0xAB00.
    if (i < bytes.size()) sum += std::uint32_t(bytes[i]) << 8;
    return fold(sum);
}

std::uint16_t internetChecksum(std::span<const std::uint8_t> bytes) {
    // Summing data that already holds a correct checksum gives 0xFFFF, which is the value
    // checksumsValid tests for.
    return std::uint16_t(~onesComplementSum(bytes));
}

std::uint16_t pseudoHeaderSum(const asio::ip::address &source, const asio::ip::address &destination,
                              std::uint8_t protocol, std::size_t length) {
    checkSameVersion(source, destination);
    // Each address is summed on its own and the sums are chained; both spans have even length, so
    // no padding byte enters the sum.
    std::uint32_t sum = onesComplementSum(AddressBytes(source).span());
    sum = onesComplementSum(AddressBytes(destination).span(), sum);
    // IPv4: zero, protocol, 16-bit length; IPv6: 32-bit length, three zeros, next header.
    return fold(std::uint64_t(sum) + protocol + (length >> 16) + (length & 0xFFFF));
}

std::uint16_t transportChecksum(const asio::ip::address &source, const asio::ip::address &destination,
                                std::uint8_t protocol, std::span<const std::uint8_t> segment) {
    // Seeds the segment sum with the pseudo-header sum so that both are complemented together; if
    // the segment already holds a correct checksum, the sum is 0xFFFF and the result is 0.
    const std::uint16_t pseudo = pseudoHeaderSum(source, destination, protocol, segment.size());
    return std::uint16_t(~onesComplementSum(segment, pseudo));
}

std::uint16_t updateChecksum(std::uint16_t checksum, std::span<const std::uint8_t> before,
                             std::span<const std::uint8_t> after) {
    // HC' = ~(~HC + ~m + m') summed over every changed word.
    std::uint64_t sum = std::uint16_t(~checksum);
    // Walks the spans word by word and skips an odd last byte, so before and after must be even
    // and of equal length. Example: checksum 0x1234 with one word going from 0x0001 to 0x0002
    // gives 0xEDCB + 0xFFFE + 0x0002 = 0x1EDCB, which folds to 0xEDCC and complements to 0x1233.
    for (std::size_t i = 0; i + 1 < before.size() && i + 1 < after.size(); i += 2) {
        sum += std::uint16_t(~read16(before, i));
        sum += read16(after, i);
    }
    return std::uint16_t(~fold(sum));
}

std::optional<PacketView> parsePacket(std::span<std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    PacketView view;
    view.bytes = bytes;
    // The version is the top nibble of the first byte; any value but 4 or 6 is rejected.
    view.version = bytes[0] >> 4;
    if (view.version == 4) {
        if (!parseIpv4(view)) return std::nullopt;
    } else if (view.version == 6) {
        if (!parseIpv6(view)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // The addresses are read only after the IP parser has checked that the whole header is
    // present.
    view.source = addressAt(view.bytes, sourceOffset(view.version), view.version);
    view.destination = addressAt(view.bytes, destinationOffset(view.version), view.version);
    if (!parseTransport(view)) return std::nullopt;
    return view;
}

bool checksumsValid(const PacketView &packet) {
    // The IPv4 header, its checksum included, must sum to 0xFFFF; for IPv4, transportOffset equals
    // the header length.
    if (packet.version == 4 && onesComplementSum(packet.bytes.first(packet.transportOffset)) != 0xFFFF) return false;
    // Fragments pass without a transport check, since their segment is incomplete.
    if (packet.fragment) return true;
    const auto segment = segmentOf(packet);
    switch (packet.protocol) {
    case ipproto::udp:
        // A zero UDP checksum means none was sent, which IPv4 accepts and IPv6 does not; any other
        // value falls through to the pseudo-header check.
        if (read16(segment, 6) == 0) return packet.version == 4;  // sent without one; IPv6 requires it
        [[fallthrough]];
    case ipproto::tcp: return transportChecksum(packet.source, packet.destination, packet.protocol, segment) == 0;
    case ipproto::icmp:
        // ICMP for IPv4 has no pseudo-header.
        return packet.version != 4 || onesComplementSum(segment) == 0xFFFF;
    // The version tests make an ICMP protocol number seen in the other IP family pass unchecked.
    case ipproto::icmpv6:
        return packet.version != 6 || transportChecksum(packet.source, packet.destination, packet.protocol, segment) == 0;
    default: return true;
    }
}

bool rewriteEndpoints(PacketView &packet, const asio::ip::address &source, std::uint16_t sourcePort,
                      const asio::ip::address &destination, std::uint16_t destinationPort, bool partialChecksum) {
    // All the checks run before any byte is written, so a false result always leaves the packet
    // untouched.
    if (packet.fragment || (packet.protocol != ipproto::tcp && packet.protocol != ipproto::udp)) return false;
    const bool v4 = packet.version == 4;
    if (source.is_v4() != v4 || destination.is_v4() != v4) return false;

    const std::size_t addressesAt = sourceOffset(packet.version);
    // The two addresses are adjacent, so one span of 8 bytes (IPv4) or 32 bytes (IPv6) covers both
    // for the checksum update.
    const std::size_t addressesSize = v4 ? 8 : 32;
    std::array<std::uint8_t, 32> oldAddresses{};
    std::array<std::uint8_t, 32> newAddresses{};
    std::copy_n(packet.bytes.begin() + addressesAt, addressesSize, oldAddresses.begin());
    const AddressBytes newSource(source);
    const AddressBytes newDestination(destination);
    std::copy(newSource.span().begin(), newSource.span().end(), newAddresses.begin());
    std::copy(newDestination.span().begin(), newDestination.span().end(), newAddresses.begin() + newSource.size);
    const std::span<const std::uint8_t> before(oldAddresses.data(), addressesSize);
    const std::span<const std::uint8_t> after(newAddresses.data(), addressesSize);

    const auto transport = packet.bytes.subspan(packet.transportOffset);
    std::array<std::uint8_t, 4> newPorts{};
    write16(newPorts, 0, sourcePort);
    write16(newPorts, 2, destinationPort);

    // The IPv4 header checksum covers the addresses but not the ports.
    if (v4) write16(packet.bytes, 10, updateChecksum(read16(packet.bytes, 10), before, after));
    // This is the offset of the checksum field inside the transport header: 16 for TCP and 6 for
    // UDP.
    const std::size_t field = packet.protocol == ipproto::tcp ? 16 : 6;
    const std::uint16_t old = read16(transport, field);
    if (partialChecksum) {
        // The field is a plain sum, not its complement: update the complement and turn back.
        write16(transport, field, std::uint16_t(~updateChecksum(std::uint16_t(~old), before, after)));
    } else if (packet.protocol == ipproto::tcp || old != 0) {
        // A UDP datagram sent without a checksum keeps none.
        std::uint16_t updated = updateChecksum(old, before, after);
        // The full transport checksum also covers the ports, so they are applied as a second
        // update, read from the packet while it still holds the old ports.
        updated = updateChecksum(updated, transport.first(4), newPorts);
        // A computed zero is sent as 0xFFFF, its one's-complement equal, because a UDP checksum of
        // zero means none.
        if (packet.protocol == ipproto::udp && updated == 0) updated = 0xFFFF;
        write16(transport, field, updated);
    }
    // The packet bytes change only here, after the port update has read the old ports from the
    // packet.
    std::copy(after.begin(), after.end(), packet.bytes.begin() + addressesAt);
    std::copy(newPorts.begin(), newPorts.end(), transport.begin());

    // Keeps the view in step with the bytes, so later calls see the new endpoints.
    packet.source = source;
    packet.destination = destination;
    packet.sourcePort = sourcePort;
    packet.destinationPort = destinationPort;
    return true;
}

std::vector<std::uint8_t> buildUdpPacket(const asio::ip::address &source, std::uint16_t sourcePort,
                                         const asio::ip::address &destination, std::uint16_t destinationPort,
                                         std::span<const std::uint8_t> payload) {
    // The 16-bit UDP length includes the 8-byte header, which caps the payload at 65527 bytes; for
    // IPv4, ipPacket may still refuse a smaller payload.
    if (payload.size() > 0xFFFF - kUdpHeaderSize) throw std::invalid_argument("payload too large for one UDP datagram");
    const std::size_t length = kUdpHeaderSize + payload.size();
    Bytes out = ipPacket(source, destination, ipproto::udp, length);
    const auto udp = std::span<std::uint8_t>(out).last(length);
    write16(udp, 0, sourcePort);
    write16(udp, 2, destinationPort);
    write16(udp, 4, std::uint16_t(length));
    std::copy(payload.begin(), payload.end(), udp.begin() + kUdpHeaderSize);
    // Computed while the checksum field is still zero from ipPacket, as transportChecksum
    // requires.
    const std::uint16_t checksum = transportChecksum(source, destination, ipproto::udp, udp);
    write16(udp, 6, checksum == 0 ? 0xFFFF : checksum);  // zero would mean "no checksum"
    return out;
}

std::optional<std::vector<std::uint8_t>> buildEchoReply(const PacketView &request) {
    if (!request.echoRequest || request.fragment) return std::nullopt;
    const auto &to = request.destination;
    // Requests sent to a multicast address or to the IPv4 limited broadcast get no reply.
    if (to.is_multicast() || (to.is_v4() && to.to_v4() == asio::ip::address_v4::broadcast())) return std::nullopt;

    // The whole ICMP message, identifier, sequence and data included, is copied; only its type,
    // code and checksum are then changed.
    const auto message = request.bytes.subspan(request.transportOffset);
    const std::uint8_t protocol = request.version == 4 ? ipproto::icmp : ipproto::icmpv6;
    // Source and destination are swapped, so the reply comes from the address that was pinged.
    Bytes out = ipPacket(request.destination, request.source, protocol, message.size());
    const auto icmp = std::span<std::uint8_t>(out).last(message.size());
    std::copy(message.begin(), message.end(), icmp.begin());
    icmp[0] = request.version == 4 ? kIcmpEchoReply : kIcmpv6EchoReply;
    icmp[1] = 0;
    // The checksum field is zeroed before summing; ICMPv6 includes the pseudo-header and ICMP for
    // IPv4 does not.
    write16(icmp, 2, 0);
    write16(icmp, 2, request.version == 4
                         ? internetChecksum(icmp)
                         : transportChecksum(request.destination, request.source, protocol, icmp));
    return out;
}

std::optional<std::vector<std::uint8_t>> buildTcpReset(const PacketView &segment) {
    // A RST is never answered, so one reset cannot provoke another.
    if (segment.protocol != ipproto::tcp || segment.fragment || segment.hasTcpFlag(tcpflag::rst)) return std::nullopt;
    Bytes out = ipPacket(segment.destination, segment.source, ipproto::tcp, kTcpHeaderSize);
    const auto tcp = std::span<std::uint8_t>(out).last(kTcpHeaderSize);
    write16(tcp, 0, segment.destinationPort);
    write16(tcp, 2, segment.sourcePort);
    // When the segment has ACK set, the reset takes its sequence number from that ACK and carries
    // no ACK of its own.
    if (segment.hasTcpFlag(tcpflag::ack)) {
        write32(tcp, 4, segment.acknowledgment);
        tcp[13] = tcpflag::rst;
    } else {
        // SYN and FIN take a sequence number each.
        const std::uint32_t length = std::uint32_t(segment.payload.size()) + (segment.hasTcpFlag(tcpflag::syn) ? 1 : 0) +
                                     (segment.hasTcpFlag(tcpflag::fin) ? 1 : 0);
        // Example: a SYN with no data at sequence 1000 gets a RST/ACK acknowledging 1001, and 100
        // data bytes with FIN at 5000 give 5101, wrapping modulo 2^32.
        write32(tcp, 8, segment.sequence + length);
        tcp[13] = tcpflag::rst | tcpflag::ack;
    }
    // A data offset of 5 words means a 20-byte header with no options.
    tcp[12] = std::uint8_t((kTcpHeaderSize / 4) << 4);
    // Computed last while the checksum field is still zero; the window and urgent pointer are left
    // at zero.
    write16(tcp, 16, transportChecksum(segment.destination, segment.source, ipproto::tcp, tcp));
    return out;
}

}  // namespace nimbra::ostrel
