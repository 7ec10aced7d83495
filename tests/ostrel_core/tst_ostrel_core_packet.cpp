// The IP packet codec of the TUN inbound, on packets the Linux kernel sent into a TUN
// device in a private network namespace (written out below), with every checksum checked
// by a second, deliberately different implementation; then with the kernel itself as the
// peer on the other side of a TUN device (needs root; skipped without it).
#include "fresh_network_namespace.h"
#include "packet.h"

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace nimbra::ostrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

// IPv4 TCP SYN to 10.0.0.2:443 (MSS, SACK, timestamps, window scale)
const Bytes kTcp4Syn = {
    0x45, 0x00, 0x00, 0x3c, 0xe7, 0xa7, 0x40, 0x00, 0x40, 0x06, 0x3f, 0x12, 0x0a, 0x00, 0x00, 0x01,
    0x0a, 0x00, 0x00, 0x02, 0xe9, 0x18, 0x01, 0xbb, 0xdc, 0xa2, 0x70, 0x3b, 0x00, 0x00, 0x00, 0x00,
    0xa0, 0x02, 0xfa, 0xf0, 0xd4, 0x7f, 0x00, 0x00, 0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a,
    0x71, 0x40, 0xbb, 0x97, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x0a,
};
// IPv6 TCP SYN to [fd00::2]:443
const Bytes kTcp6Syn = {
    0x60, 0x02, 0x40, 0x68, 0x00, 0x28, 0x06, 0x40, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xc3, 0x98, 0x01, 0xbb, 0x98, 0x03, 0x8a, 0xa0,
    0x00, 0x00, 0x00, 0x00, 0xa0, 0x02, 0xfd, 0x20, 0xf0, 0x50, 0x00, 0x00, 0x02, 0x04, 0x05, 0xa0,
    0x04, 0x02, 0x08, 0x0a, 0x25, 0x7c, 0x53, 0x27, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x03, 0x0a,
};
// IPv4 TCP segment with an HTTP request (37 bytes: an odd length)
const Bytes kTcp4Data = {
    0x45, 0x00, 0x00, 0x4d, 0x7a, 0xc5, 0x40, 0x00, 0x40, 0x06, 0xab, 0xe3, 0x0a, 0x00, 0x00, 0x01,
    0x0a, 0x00, 0x00, 0x02, 0xd9, 0x56, 0x00, 0x50, 0x49, 0xff, 0x5d, 0xa4, 0x00, 0x00, 0x03, 0xe9,
    0x50, 0x18, 0xfa, 0xf0, 0xd2, 0xdb, 0x00, 0x00, 0x47, 0x45, 0x54, 0x20, 0x2f, 0x20, 0x48, 0x54,
    0x54, 0x50, 0x2f, 0x31, 0x2e, 0x31, 0x0d, 0x0a, 0x48, 0x6f, 0x73, 0x74, 0x3a, 0x20, 0x65, 0x78,
    0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x63, 0x6f, 0x6d, 0x0d, 0x0a, 0x0d, 0x0a,
};
// IPv4 UDP DNS query for example.com
const Bytes kUdp4Dns = {
    0x45, 0x00, 0x00, 0x39, 0x4a, 0x06, 0x40, 0x00, 0x40, 0x11, 0xdc, 0xab, 0x0a, 0x00, 0x00, 0x01,
    0x0a, 0x00, 0x00, 0x02, 0xbb, 0x0b, 0x00, 0x35, 0x00, 0x25, 0x4e, 0xbf, 0x12, 0x34, 0x01, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65,
    0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01, 0x00, 0x01,
};
// IPv6 UDP DNS query for example.com
const Bytes kUdp6Dns = {
    0x60, 0x00, 0x80, 0x5d, 0x00, 0x25, 0x11, 0x40, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xa1, 0xc6, 0x00, 0x35, 0x00, 0x25, 0x82, 0x02,
    0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x65, 0x78, 0x61,
    0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01, 0x00, 0x01,
};
// ICMP echo request
const Bytes kIcmp4Echo = {
    0x45, 0x00, 0x00, 0x3c, 0x4a, 0xea, 0x40, 0x00, 0x40, 0x01, 0xdb, 0xd4, 0x0a, 0x00, 0x00, 0x01,
    0x0a, 0x00, 0x00, 0x02, 0x08, 0x00, 0xf0, 0xa9, 0x5c, 0xb1, 0x00, 0x01, 0x61, 0x62, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x70, 0x71, 0x72, 0x73, 0x74,
    0x75, 0x76, 0x77, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
};
// ICMPv6 echo request
const Bytes kIcmp6Echo = {
    0x60, 0x0c, 0x6a, 0xb1, 0x00, 0x28, 0x3a, 0x40, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x80, 0x00, 0x7e, 0x41, 0x5c, 0xb2, 0x00, 0x01,
    0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x70,
    0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
};
// IPv6 UDP behind a hop-by-hop options header (PadN)
const Bytes kUdp6HopByHop = {
    0x60, 0x07, 0x4d, 0x52, 0x00, 0x13, 0x00, 0x40, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x11, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00,
    0xdb, 0x11, 0x14, 0xe9, 0x00, 0x0b, 0x3d, 0x69, 0x68, 0x6f, 0x70,
};
// first IPv4 fragment (MF, offset 0) of a 68-byte UDP datagram, MTU 68
const Bytes kUdp4FirstFragment = {
    0x45, 0x00, 0x00, 0x44, 0xd8, 0x90, 0x20, 0x00, 0x40, 0x11, 0x6c, 0x16, 0x0a, 0x00, 0x01, 0x01,
    0x0a, 0x00, 0x01, 0x02, 0x82, 0xda, 0x27, 0x0f, 0x00, 0x44, 0xd5, 0xf2, 0x00, 0x01, 0x02, 0x03,
    0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13,
    0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23,
    0x24, 0x25, 0x26, 0x27,
};
// its last fragment (offset 48)
const Bytes kUdp4LastFragment = {
    0x45, 0x00, 0x00, 0x28, 0xd8, 0x90, 0x00, 0x06, 0x40, 0x11, 0x8c, 0x2c, 0x0a, 0x00, 0x01, 0x01,
    0x0a, 0x00, 0x01, 0x02, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33,
    0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b,
};
// last IPv6 fragment of a 1248-byte UDP datagram, MTU 1280
const Bytes kUdp6LastFragment = {
    0x60, 0x0a, 0x14, 0x97, 0x00, 0x18, 0x2c, 0x40, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x11, 0x00, 0x04, 0xd0, 0xaa, 0xff, 0x6c, 0xb5,
    0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7,
};

// The 16-bit words summed in 64 bits and reduced modulo 0xFFFF, unlike the codec's folding:
// a correct checksum makes the one's-complement sum of all it covers zero.
std::uint64_t wordSum(const Bytes &covered) {
    // Plain sum of big-endian 16-bit words, with no end-around carry; an odd last byte counts as
    // the high half of a word whose low half is zero. For {0x00, 0x01, 0xf2} that is 0x0001 +
    // 0xf200 = 0xf201.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < covered.size(); i += 2) {
        sum += covered[i] * 256u + (i + 1 < covered.size() ? covered[i + 1] : 0u);
    }
    return sum;
}

// Folding end-around carries leaves a plain sum's remainder modulo 0xFFFF unchanged, so the folded
// one's-complement sum is all ones exactly when the plain sum is a nonzero multiple of 0xFFFF. A
// plain sum of 0 is refused here. Two words 0x1234 and 0xEDCB give 0xFFFF, which passes.
bool sumsToZero(const Bytes &covered) {
    const std::uint64_t sum = wordSum(covered);
    return sum != 0 && sum % 0xFFFF == 0;
}

// A sum that is a multiple of 0xFFFF leaves remainder 0 and so gives 0xFFFF, never zero. A sum of
// 0x10000 leaves 1 and gives 0xFFFE. The header checksum field must be zero in `covered` when this
// is computed.
std::uint16_t referenceChecksum(const Bytes &covered) { return std::uint16_t(~(wordSum(covered) % 0xFFFF)); }

// Half-open range [from, to) with no bounds check, so the caller must keep to within the vector's
// size.
Bytes slice(const Bytes &bytes, std::size_t from, std::size_t to) { return Bytes(bytes.begin() + from, bytes.begin() + to); }

// Checks the IPv4 header checksum and the TCP, UDP, ICMP or ICMPv6 checksum of a whole
// packet, reading the headers on its own.
bool independentlyValid(const Bytes &p) {
    // Offsets are read straight from the bytes with no bounds checks, so this may only be given
    // packets already known to be well formed.
    std::size_t at = 0;
    std::size_t end = 0;
    std::uint8_t protocol = 0;
    Bytes covered;
    // Any version nibble other than 4 is read as IPv6.
    if (p[0] >> 4 == 4) {
        // IHL counts 32-bit words, so 5 gives the plain 20-byte header and 6 gives 24 bytes with
        // options.
        at = (p[0] & 15u) * 4;
        // The total length, not the buffer size, ends the segment, so bytes past it are left out
        // of every sum.
        end = p[2] * 256u + p[3];
        protocol = p[9];
        if (!sumsToZero(slice(p, 0, at))) return false;
        // ICMPv4's checksum covers only the ICMP message, so its `covered` stays empty. TCP and
        // UDP get a pseudo-header of both addresses, a zero byte, the protocol and the 16-bit
        // transport length.
        if (protocol != 1) {
            covered = slice(p, 12, 20);
            covered.insert(covered.end(), {0, protocol, std::uint8_t((end - at) >> 8), std::uint8_t(end - at)});
        }
    } else {
        // The fixed IPv6 header is always 40 bytes; its payload length counts only what follows
        // it.
        at = 40;
        end = 40 + p[4] * 256u + p[5];
        protocol = p[6];
        // Walks hop-by-hop (0), routing (43), destination options (60) and fragment (44) headers.
        // A fragment header is always 8 bytes; the others give their length in 8-byte units beyond
        // the first, so a length byte of 0 means 8 bytes.
        while (protocol == 0 || protocol == 43 || protocol == 60 || protocol == 44) {
            const std::size_t length = protocol == 44 ? 8 : (p[at + 1] + 1u) * 8;
            // The next header has to be read before `at` moves past the header that holds it.
            protocol = p[at];
            at += length;
        }
        // The IPv6 pseudo-header is both addresses, a 32-bit upper-layer length, three zero bytes
        // and the last next header. ICMPv6 gets it too, unlike ICMPv4.
        covered = slice(p, 8, 40);
        covered.insert(covered.end(), {0, 0, std::uint8_t((end - at) >> 8), std::uint8_t(end - at), 0, 0, 0, protocol});
    }
    // The segment runs from the transport header to the IP length, so extension headers are never
    // summed.
    const Bytes segment = slice(p, at, end);
    covered.insert(covered.end(), segment.begin(), segment.end());
    return sumsToZero(covered);
}

// make_address throws on text that is not an address, which fails the test.
asio::ip::address ip(const char *text) { return asio::ip::make_address(text); }

// The view points into `bytes` and does not copy it, so the vector must outlive the view and must
// not be resized while the view is used.
std::optional<PacketView> parse(Bytes &bytes) { return parsePacket(bytes); }

// `bytes` is taken by value, so the named constant it is copied from stays as it was.
Bytes changed(Bytes bytes, const std::function<void(Bytes &)> &change) {
    change(bytes);
    return bytes;
}

// An IPv6 fragment header with the given offset-and-M field inserted after the fixed header.
Bytes withFragmentHeader(const Bytes &packet, std::uint16_t offsetAndMore) {
    // The copy keeps only the fixed header. The payload length grows by the 8 new bytes, and the
    // fixed header's next header becomes 44.
    Bytes out = slice(packet, 0, 40);
    const std::size_t payloadLength = packet[4] * 256u + packet[5] + 8;
    out[4] = std::uint8_t(payloadLength >> 8);
    out[5] = std::uint8_t(payloadLength);
    out[6] = 44;
    // Fragment header: the old next header, a reserved zero, the offset-and-M field, then the
    // identification 0x00001234. The top 13 bits of the field are the offset in 8-byte units and
    // the low bit is M, so 0x0008 is offset 8 bytes without M and 0x0001 is offset 0 with M.
    out.insert(out.end(), {packet[6], 0, std::uint8_t(offsetAndMore >> 8), std::uint8_t(offsetAndMore), 0, 0, 0x12, 0x34});
    out.insert(out.end(), packet.begin() + 40, packet.end());
    return out;
}

// Four NOP options inserted into an IPv4 header, its checksum made right again.
Bytes withIpv4Options(const Bytes &packet) {
    // Transport checksums need no change: the IPv4 pseudo-header holds no option bytes, and the
    // transport length stays the same.
    Bytes out = slice(packet, 0, 20);
    out.insert(out.end(), {1, 1, 1, 1});
    out.insert(out.end(), packet.begin() + 20, packet.end());
    // 0x46 keeps version 4 and sets IHL 6, a 24-byte header.
    out[0] = 0x46;
    const std::size_t total = out.size();
    out[2] = std::uint8_t(total >> 8);
    out[3] = std::uint8_t(total);
    // The checksum field must be zero while the new header checksum is summed.
    out[10] = out[11] = 0;
    const std::uint16_t checksum = referenceChecksum(slice(out, 0, 24));
    out[10] = std::uint8_t(checksum >> 8);
    out[11] = std::uint8_t(checksum);
    return out;
}

// Unfragmented packets only, since a fragment's transport checksum also covers bytes that are in
// its other fragments.
const std::vector<const Bytes *> kWholePackets = {&kTcp4Syn, &kTcp6Syn, &kTcp4Data, &kUdp4Dns, &kUdp6Dns,
                                                  &kIcmp4Echo, &kIcmp6Echo, &kUdp6HopByHop};

// For each captured packet, every field the parser fills in is compared with values worked out by
// hand.
TEST(Packet, CapturedPacketsParse) {
    struct Case {
        const char *name;
        const Bytes *packet;
        int version;
        const char *source;
        const char *destination;
        std::uint8_t protocol;
        bool fragment;
        std::size_t transportOffset;
        std::size_t payloadOffset;
        std::size_t payloadSize;
        std::uint16_t sourcePort;
        std::uint16_t destinationPort;
        std::uint8_t tcpFlags;
        std::uint8_t icmpType;
        bool echoRequest;
    };
    // For fragments the payload offset equals the transport offset and the ports are zero, because
    // no transport header is read from a fragment. In the first IPv4 fragment, the 48-byte payload
    // therefore includes the 8-byte UDP header.
    const Case cases[] = {
        {"v4 TCP SYN", &kTcp4Syn, 4, "10.0.0.1", "10.0.0.2", 6, false, 20, 60, 0, 59672, 443, tcpflag::syn, 0, false},
        {"v6 TCP SYN", &kTcp6Syn, 6, "fd00::1", "fd00::2", 6, false, 40, 80, 0, 50072, 443, tcpflag::syn, 0, false},
        {"v4 TCP data", &kTcp4Data, 4, "10.0.0.1", "10.0.0.2", 6, false, 20, 40, 37, 55638, 80,
         tcpflag::psh | tcpflag::ack, 0, false},
        {"v4 UDP", &kUdp4Dns, 4, "10.0.0.1", "10.0.0.2", 17, false, 20, 28, 29, 47883, 53, 0, 0, false},
        {"v6 UDP", &kUdp6Dns, 6, "fd00::1", "fd00::2", 17, false, 40, 48, 29, 41414, 53, 0, 0, false},
        {"v4 echo", &kIcmp4Echo, 4, "10.0.0.1", "10.0.0.2", 1, false, 20, 28, 32, 0, 0, 0, 8, true},
        {"v6 echo", &kIcmp6Echo, 6, "fd00::1", "fd00::2", 58, false, 40, 48, 32, 0, 0, 0, 128, true},
        {"v6 hop-by-hop", &kUdp6HopByHop, 6, "fd00::1", "fd00::2", 17, false, 48, 56, 3, 56081, 5353, 0, 0, false},
        {"v4 first fragment", &kUdp4FirstFragment, 4, "10.0.1.1", "10.0.1.2", 17, true, 20, 20, 48, 0, 0, 0, 0, false},
        {"v4 last fragment", &kUdp4LastFragment, 4, "10.0.1.1", "10.0.1.2", 17, true, 20, 20, 20, 0, 0, 0, 0, false},
        {"v6 last fragment", &kUdp6LastFragment, 6, "fd00::1", "fd00::2", 17, true, 48, 48, 16, 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = *c.packet;
        const auto view = parse(bytes);
        ASSERT_TRUE(view);
        // The view has to span the caller's own buffer and not a copy; a rewrite through the view
        // depends on this.
        EXPECT_EQ(view->bytes.data(), bytes.data());
        EXPECT_EQ(view->bytes.size(), bytes.size());
        EXPECT_EQ(view->version, c.version);
        EXPECT_EQ(view->source, ip(c.source));
        EXPECT_EQ(view->destination, ip(c.destination));
        EXPECT_EQ(view->protocol, c.protocol);
        EXPECT_EQ(view->fragment, c.fragment);
        EXPECT_EQ(view->transportOffset, c.transportOffset);
        EXPECT_EQ(view->payloadOffset, c.payloadOffset);
        // The payload is a span at the expected offset inside the same buffer.
        EXPECT_EQ(view->payload.data(), bytes.data() + c.payloadOffset);
        EXPECT_EQ(view->payload.size(), c.payloadSize);
        EXPECT_EQ(view->sourcePort, c.sourcePort);
        EXPECT_EQ(view->destinationPort, c.destinationPort);
        EXPECT_EQ(view->tcpFlags, c.tcpFlags);
        EXPECT_EQ(view->icmpType, c.icmpType);
        EXPECT_EQ(view->echoRequest, c.echoRequest);
        // Expected to hold for every case, the fragments included.
        EXPECT_TRUE(checksumsValid(*view));
    }
    // Sequence and acknowledgment numbers come out in host order.
    Bytes data = kTcp4Data;
    const auto view = parse(data);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->sequence, 1241472420u);
    EXPECT_EQ(view->acknowledgment, 1001u);
    EXPECT_EQ(std::string(view->payload.begin(), view->payload.end()), "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n");
}

TEST(Packet, BytesBeyondTheIpLengthAreLeftOut) {
    // Three junk bytes are appended past the IP length, for each family and for both a header-only
    // TCP segment and UDP.
    for (const Bytes *packet : {&kUdp4Dns, &kUdp6Dns, &kTcp4Syn}) {
        Bytes bytes = *packet;
        bytes.insert(bytes.end(), {0xde, 0xad, 0xbe});
        const auto view = parse(bytes);
        ASSERT_TRUE(view);
        // The view is cut to the IP length, and the payload ends where that length does, not at
        // the end of the buffer.
        EXPECT_EQ(view->bytes.size(), packet->size());
        EXPECT_EQ(view->payload.data() + view->payload.size(), bytes.data() + packet->size());
        // The extra bytes must not enter the checksum either.
        EXPECT_TRUE(checksumsValid(*view));
    }
}

TEST(Packet, MalformedPacketsAreRefused) {
    // Writes a big-endian 16-bit length field at offset `at` of the packet.
    const auto setLength = [](std::size_t at, std::size_t value) {
        return [=](Bytes &b) {
            b[at] = std::uint8_t(value >> 8);
            b[at + 1] = std::uint8_t(value);
        };
    };
    // Each case breaks one rule and is otherwise valid. In the offsets used, 24 is the UDP length
    // and 32 the TCP data-offset byte, both behind a 20-byte IPv4 header, and 44 is the UDP length
    // behind the 40-byte IPv6 header. The "past" cases are one byte over the limit: size - 39
    // leaves one byte fewer than the IPv6 payload length claims, size - 19 does the same for the
    // UDP length, and setLength(2, 19) is one byte short of the minimal header. An IHL of 15
    // claims a 60-byte header.
    const std::pair<const char *, Bytes> cases[] = {
        {"empty", {}},
        {"version 5", changed(kUdp4Dns, [](Bytes &b) { b[0] = 0x55; })},
        {"IHL below 5", changed(kUdp4Dns, [](Bytes &b) { b[0] = 0x44; })},
        {"IHL past the total length", changed(kUdp4Dns, [](Bytes &b) { b[0] = 0x4F; })},
        {"total length below the IHL", changed(kUdp4Dns, setLength(2, 19))},
        {"total length past the buffer", changed(kUdp4Dns, setLength(2, kUdp4Dns.size() + 1))},
        {"IPv6 payload length past the buffer", changed(kUdp6Dns, setLength(4, kUdp6Dns.size() - 39))},
        {"TCP data offset below 5", changed(kTcp4Syn, [](Bytes &b) { b[32] = 0x40; })},
        {"TCP options past the packet", changed(kTcp4Syn, [](Bytes &b) { b[32] = 0xF0; })},
        {"TCP header cut by the IP length", changed(kTcp4Syn, setLength(2, 30))},
        {"UDP length below 8", changed(kUdp4Dns, setLength(24, 7))},
        {"UDP length past the packet", changed(kUdp4Dns, setLength(24, kUdp4Dns.size() - 19))},
        {"UDP length zero (a jumbogram)", changed(kUdp6Dns, setLength(44, 0))},
        {"ICMP header cut by the IP length", changed(kIcmp4Echo, setLength(2, 27))},
        {"ICMPv6 header cut by the IP length", changed(kIcmp6Echo, setLength(4, 7))},
        {"extension header past the packet", changed(kUdp6HopByHop, [](Bytes &b) { b[41] = 5; })},
        {"hop-by-hop options twice",
         changed(kUdp6HopByHop, [](Bytes &b) {
             // One more 8-byte header, so the IPv6 payload length grows by 8.
             b[5] += 8;
             // The first hop-by-hop header now names a second hop-by-hop header as next.
             b[40] = 0;
             // The second one carries next header 17 (UDP), header length 0 and a PadN option, so
             // only its position is wrong.
             b.insert(b.begin() + 48, {17, 0, 1, 4, 0, 0, 0, 0});
         })},
        {"fragment header cut by the IP length", changed(kUdp6LastFragment, setLength(4, 4))},
    };
    // Each case is copied into a fresh vector, because parse takes a mutable buffer.
    for (const auto &[name, packet] : cases) {
        SCOPED_TRACE(name);
        Bytes bytes = packet;
        EXPECT_FALSE(parse(bytes));
    }
    // No part of a packet parses; each prefix is a buffer of its own, so a read past it shows.
    for (const Bytes *packet : kWholePackets) {
        // Every length from 0 to one byte short of the whole packet.
        for (std::size_t size = 0; size < packet->size(); ++size) {
            Bytes prefix = slice(*packet, 0, size);
            EXPECT_FALSE(parse(prefix)) << size << " of " << packet->size() << " bytes";
        }
    }
}

TEST(Packet, Ipv6FragmentHeaderMarksFragmentsButNotAtomicOnes) {
    // Offset 0 without M is an atomic fragment: it is parsed through to UDP as a whole packet. The
    // transport offset 48 is the fixed header plus the 8-byte fragment header.
    Bytes atomic = withFragmentHeader(kUdp6Dns, 0);
    const auto whole = parse(atomic);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->fragment);
    EXPECT_EQ(whole->transportOffset, 48u);
    EXPECT_EQ(whole->destinationPort, 53);
    EXPECT_EQ(whole->payload.size(), 29u);
    // The UDP length, and so the pseudo-header, is unchanged by the inserted header, so the old
    // checksum still fits.
    EXPECT_TRUE(checksumsValid(*whole));

    // M only (a first fragment), offset only (a last fragment) and both (a middle one).
    for (const std::uint16_t offsetAndMore : {0x0001, 0x0008, 0x0009}) {
        Bytes bytes = withFragmentHeader(kUdp6Dns, offsetAndMore);
        const auto view = parse(bytes);
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->fragment) << offsetAndMore;
        // The protocol comes from the fragment header's next header, but the port stays zero
        // because a fragment's transport header is not read.
        EXPECT_EQ(view->protocol, ipproto::udp);
        EXPECT_EQ(view->destinationPort, 0);
    }
}

TEST(Packet, ChecksumsCatchChangedBytes) {
    // Folded: 0x0001 + 0xf203 + 0xf4f5 + 0xf6f7 = 0x2ddf0, carry 2 added back gives 0xddf2,
    // complemented to 0x220d.
    const std::uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(onesComplementSum(rfc1071), 0xddf2);
    EXPECT_EQ(internetChecksum(rfc1071), 0x220d);
    const std::uint8_t odd[] = {0x00, 0x01, 0xf2};
    // The odd trailing byte is the high half of the last word: 0x0001 + 0xf200.
    EXPECT_EQ(onesComplementSum(odd), 0xf201);

    for (const Bytes *packet : kWholePackets) {
        ASSERT_TRUE(independentlyValid(*packet));
        // The TTL is at offset 8 of an IPv4 header and the hop limit at offset 7 of an IPv6
        // header.
        const bool v4 = (*packet)[0] >> 4 == 4;
        const std::size_t hopLimit = v4 ? 8 : 7;
        // The TTL or hop limit, a byte of the source address, the last byte.
        for (const std::size_t at : {hopLimit, hopLimit + 4, packet->size() - 1}) {
            Bytes bytes = *packet;
            // Flipping the low bit changes no length, so the packet still parses.
            bytes[at] ^= 0x01;
            const auto view = parse(bytes);
            ASSERT_TRUE(view);
            // The IPv6 hop limit is covered by no checksum.
            const bool covered = v4 || at != hopLimit;
            EXPECT_EQ(checksumsValid(*view), !covered) << at << " of " << packet->size();
            EXPECT_EQ(independentlyValid(bytes), !covered) << at << " of " << packet->size();
        }
    }
    // A UDP checksum of zero means none over IPv4; IPv6 requires one.
    Bytes v4 = changed(kUdp4Dns, [](Bytes &b) { b[26] = b[27] = 0; });
    EXPECT_TRUE(checksumsValid(*parse(v4)));
    Bytes v6 = changed(kUdp6Dns, [](Bytes &b) { b[46] = b[47] = 0; });
    EXPECT_FALSE(checksumsValid(*parse(v6)));
}

TEST(Packet, RewriteKeepsEveryChecksumValid) {
    // ICMP is left out, as it carries no ports to rewrite.
    for (const Bytes *packet : {&kTcp4Syn, &kTcp4Data, &kTcp6Syn, &kUdp4Dns, &kUdp6Dns, &kUdp6HopByHop}) {
        Bytes bytes = *packet;
        auto view = parse(bytes);
        ASSERT_TRUE(view);
        const bool v4 = view->version == 4;
        // Every address is replaced, to test addresses whose words are unlike the originals.
        const auto source = ip(v4 ? "198.18.0.7" : "fdfe:dcba:9876::7");
        const auto destination = ip(v4 ? "127.0.0.1" : "::1");
        const Bytes payload(view->payload.begin(), view->payload.end());
        const auto flags = view->tcpFlags;
        // The rewrite goes through the view into `bytes`, and the view's own fields are updated
        // too.
        ASSERT_TRUE(rewriteEndpoints(*view, source, 40000, destination, 7890));
        EXPECT_EQ(view->source, source);
        EXPECT_EQ(view->destinationPort, 7890);
        // Checked first by the independent reader, then by parsing the bytes afresh.
        EXPECT_TRUE(independentlyValid(bytes));

        const auto again = parse(bytes);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->source, source);
        EXPECT_EQ(again->destination, destination);
        EXPECT_EQ(again->sourcePort, 40000);
        EXPECT_EQ(again->destinationPort, 7890);
        // The flags and the payload bytes must come through untouched.
        EXPECT_EQ(again->tcpFlags, flags);
        EXPECT_EQ(Bytes(again->payload.begin(), again->payload.end()), payload);
        EXPECT_TRUE(checksumsValid(*again));
    }
}

TEST(Packet, RewriteOverEveryPortNeverLeavesAUdpChecksumOfZero) {
    // One port makes the one's-complement result zero, which UDP must send as 0xFFFF.
    for (const Bytes *packet : {&kUdp4Dns, &kUdp6Dns, &kTcp4Data}) {
        // The TCP packet is a control. A TCP checksum of zero is legal, so for it only validity is
        // checked.
        const bool udp = packet != &kTcp4Data;
        // The checksum field is 6 bytes into a UDP header and 16 into a TCP header: 26 and 36
        // behind IPv4's 20 bytes, 46 behind IPv6's 40.
        const std::size_t field = (*packet)[0] >> 4 == 4 ? (udp ? 26 : 36) : 46;
        int wrong = 0;
        // All 65536 source ports; the return value of rewriteEndpoints is not checked here, only
        // the bytes it leaves.
        for (std::uint32_t port = 0; port <= 0xFFFF; ++port) {
            Bytes bytes = *packet;
            auto view = parse(bytes);
            rewriteEndpoints(*view, view->source, std::uint16_t(port), view->destination, view->destinationPort);
            if (!independentlyValid(bytes) || (udp && bytes[field] == 0 && bytes[field + 1] == 0)) ++wrong;
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(Packet, RewriteLeavesAnAbsentUdpChecksumAbsent) {
    // UDP over IPv4 with its checksum field zeroed, meaning no checksum.
    Bytes bytes = changed(kUdp4Dns, [](Bytes &b) { b[26] = b[27] = 0; });
    auto view = parse(bytes);
    ASSERT_TRUE(rewriteEndpoints(*view, ip("10.9.8.7"), 1, ip("10.1.2.3"), 2));
    // The zero field has to stay zero; an incremental update would have written a value into it.
    EXPECT_EQ(bytes[26], 0);
    EXPECT_EQ(bytes[27], 0);
    // The IPv4 header checksum must still be right for the new addresses.
    EXPECT_TRUE(sumsToZero(slice(bytes, 0, 20)));
    EXPECT_TRUE(checksumsValid(*parse(bytes)));
}

// A device offload leaves the transport checksum as the pseudo-header's plain sum, for the
// receiver to complete over the segment as it arrives: the rewrite must leave exactly the
// new addresses' sum there, so that completing it gives a valid packet.
TEST(Packet, RewriteOfAnOffloadedChecksumLeavesTheNewPseudoHeaderSum) {
    // ICMP and the hop-by-hop packet are left out.
    for (const Bytes *packet : {&kTcp4Syn, &kTcp4Data, &kTcp6Syn, &kUdp4Dns, &kUdp6Dns}) {
        // Besides ordinary pairs, all-ones and near-zero addresses are included, so their words
        // put extreme values into the incremental update. Each packet uses only the two pairs of
        // its own family.
        for (const auto &[from, to] : {std::pair{"172.19.0.2", "172.19.0.1"}, std::pair{"255.255.255.254", "0.0.0.1"},
                                       std::pair{"fdfe:dcba:9876::7", "::1"}, std::pair{"ffff::ffff", "::"}}) {
            Bytes bytes = *packet;
            auto view = parse(bytes);
            ASSERT_TRUE(view);
            const auto source = ip(from);
            if (source.is_v4() != (view->version == 4)) continue;
            // Same field offsets as above, relative to the transport header.
            const std::size_t field = view->transportOffset + (view->protocol == ipproto::tcp ? 16 : 6);
            // The length of the whole segment, the same value that goes into the pseudo-header.
            const std::size_t length = view->bytes.size() - view->transportOffset;
            // The pseudo-header's uncomplemented sum as two big-endian bytes, the form an
            // offloading sender leaves in the field.
            const auto partial = [&](const asio::ip::address &a, const asio::ip::address &b) {
                const std::uint16_t sum = pseudoHeaderSum(a, b, view->protocol, length);
                return Bytes{std::uint8_t(sum >> 8), std::uint8_t(sum)};
            };
            bytes[field] = partial(view->source, view->destination)[0];
            bytes[field + 1] = partial(view->source, view->destination)[1];

            // The final true selects the offloaded form, so the field holds a pseudo-header sum
            // and not a full checksum.
            ASSERT_TRUE(rewriteEndpoints(*view, source, 40000, ip(to), 7890, true));
            EXPECT_EQ(slice(bytes, field, field + 2), partial(source, ip(to))) << from;
            // Completed as the receiver would: the sum over the segment from the field as it is.
            const std::uint16_t completed =
                internetChecksum(std::span<const std::uint8_t>(bytes).subspan(view->transportOffset, length));
            bytes[field] = std::uint8_t(completed >> 8);
            bytes[field + 1] = std::uint8_t(completed);
            EXPECT_TRUE(independentlyValid(bytes)) << from;
        }
    }
}

TEST(Packet, RewriteRefusesWhatItCannotRewrite) {
    // ICMP, either IPv4 fragment, and endpoints of the other address family.
    const std::pair<const Bytes *, const char *> cases[] = {
        {&kIcmp4Echo, "10.0.0.9"}, {&kUdp4LastFragment, "10.0.0.9"}, {&kUdp4FirstFragment, "10.0.0.9"},
        {&kTcp4Syn, "fd00::9"}, {&kTcp6Syn, "10.0.0.9"}};
    for (const auto &[packet, address] : cases) {
        Bytes bytes = *packet;
        auto view = parse(bytes);
        ASSERT_TRUE(view);
        EXPECT_FALSE(rewriteEndpoints(*view, ip(address), 1, ip(address), 2)) << address;
        // A refusal must leave every byte as it was, not write part of a rewrite.
        EXPECT_EQ(bytes, *packet);
    }
}

TEST(Packet, BuiltUdpPacketsParseBackWithAValidChecksum) {
    // The same checks for each family.
    for (const char *from : {"10.0.0.2", "fd00::2"}) {
        const auto source = ip(from);
        const auto destination = ip(source.is_v4() ? "10.0.0.1" : "fd00::1");
        // The sizes include an empty payload and an odd-length one.
        for (const std::size_t size : {0, 1, 29, 1400}) {
            SCOPED_TRACE(std::string(from) + " " + std::to_string(size));
            Bytes payload(size);
            // A byte pattern that changes from byte to byte, so a misplaced or dropped byte shows.
            for (std::size_t i = 0; i < size; ++i) payload[i] = std::uint8_t(i * 31 + 7);
            Bytes packet = buildUdpPacket(source, 53, destination, 47883, payload);
            EXPECT_TRUE(independentlyValid(packet));
            const auto view = parse(packet);
            ASSERT_TRUE(view);
            EXPECT_EQ(view->bytes.size(), packet.size());
            EXPECT_EQ(view->source, source);
            EXPECT_EQ(view->destination, destination);
            EXPECT_EQ(view->sourcePort, 53);
            EXPECT_EQ(view->destinationPort, 47883);
            EXPECT_FALSE(view->fragment);
            EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), payload);
            EXPECT_TRUE(checksumsValid(*view));
        }
        // Among all two-byte payloads one sums to zero; its checksum must go out as 0xFFFF.
        int wrong = 0;
        // Every two-byte payload, so the one whose checksum folds to zero is sure to be among
        // them.
        for (std::uint32_t value = 0; value <= 0xFFFF; ++value) {
            const Bytes payload = {std::uint8_t(value >> 8), std::uint8_t(value)};
            const Bytes packet = buildUdpPacket(source, 53, destination, 47883, payload);
            // With a two-byte payload the UDP checksum sits 4 bytes before the end: 6 bytes into
            // the 8-byte header.
            const std::size_t field = packet.size() - 4;
            if (!independentlyValid(packet) || (packet[field] == 0 && packet[field + 1] == 0)) ++wrong;
        }
        EXPECT_EQ(wrong, 0);
    }
    // 20 + 8 + 65507 = 65535, the largest IPv4 total length; one more byte throws.
    EXPECT_EQ(buildUdpPacket(ip("10.0.0.2"), 1, ip("10.0.0.1"), 2, Bytes(65507)).size(), 65535u);
    EXPECT_THROW(buildUdpPacket(ip("10.0.0.2"), 1, ip("10.0.0.1"), 2, Bytes(65508)), std::invalid_argument);
    // 8 + 65527 = 65535 fills the IPv6 payload length; the packet adds the 40-byte fixed header.
    EXPECT_EQ(buildUdpPacket(ip("fd00::2"), 1, ip("fd00::1"), 2, Bytes(65527)).size(), 65575u);
    EXPECT_THROW(buildUdpPacket(ip("fd00::2"), 1, ip("fd00::1"), 2, Bytes(65528)), std::invalid_argument);
    // The two addresses must be of the same family.
    EXPECT_THROW(buildUdpPacket(ip("10.0.0.2"), 1, ip("fd00::1"), 2, Bytes(1)), std::invalid_argument);
}

TEST(Packet, EchoRepliesAnswerFromTheAddressPinged) {
    // The same request behind a 24-byte header with options.
    const Bytes withOptions = withIpv4Options(kIcmp4Echo);
    for (const Bytes *packet : {&kIcmp4Echo, &kIcmp6Echo, &withOptions}) {
        Bytes request = *packet;
        const auto view = parse(request);
        ASSERT_TRUE(view);
        ASSERT_TRUE(checksumsValid(*view));
        auto reply = buildEchoReply(*view);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(independentlyValid(*reply));
        const auto answer = parse(*reply);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->version, view->version);
        // The reply always has a plain header without options, whatever the request had.
        EXPECT_EQ(answer->transportOffset, view->version == 4 ? 20u : 40u);
        EXPECT_EQ(answer->source, view->destination);
        EXPECT_EQ(answer->destination, view->source);
        EXPECT_EQ(answer->icmpType, view->version == 4 ? 0 : 129);
        EXPECT_EQ(answer->icmpCode, 0);
        EXPECT_FALSE(answer->echoRequest);
        // Identifier, sequence number and data come back unchanged.
        EXPECT_EQ(slice(*reply, answer->transportOffset + 4, reply->size()),
                  slice(request, view->transportOffset + 4, request.size()));
        EXPECT_TRUE(checksumsValid(*answer));
    }

    // Nothing for what is not an echo request, nor from a multicast or broadcast address.
    Bytes syn = kTcp4Syn;
    EXPECT_FALSE(buildEchoReply(*parse(syn)));
    Bytes request = kIcmp4Echo;
    Bytes reply = *buildEchoReply(*parse(request));
    // The reply is not an echo request, so it gets no reply of its own.
    EXPECT_FALSE(buildEchoReply(*parse(reply)));
    const std::pair<const Bytes *, Bytes> groupAddresses[] = {
        {&kIcmp4Echo, {255, 255, 255, 255}},
        {&kIcmp4Echo, {224, 0, 0, 1}},
        {&kIcmp6Echo, {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto &[packet, address] : groupAddresses) {
        Bytes bytes = *packet;
        // The destination address sits at offset 16 in IPv4 and 24 in IPv6. Its checksums are now
        // wrong, but parse still accepts the packet.
        std::copy(address.begin(), address.end(), bytes.begin() + (bytes[0] >> 4 == 4 ? 16 : 24));
        const auto view = parse(bytes);
        ASSERT_TRUE(view);
        // The packet is still an echo request, so only the destination decides the refusal.
        EXPECT_TRUE(view->echoRequest);
        EXPECT_FALSE(buildEchoReply(*view)) << view->destination;
    }
}

TEST(Packet, TcpResetRefusesASegment) {
    // The fields are the reset's expected sequence number, acknowledgment number and flags.
    struct Case {
        const Bytes *packet;
        std::uint32_t sequence;
        std::uint32_t acknowledgment;
        std::uint8_t flags;
    };
    const Case cases[] = {
        // A SYN without ACK: sequence zero, acknowledging the SYN's one number.
        {&kTcp4Syn, 0, 3701633083u + 1, tcpflag::rst | tcpflag::ack},
        {&kTcp6Syn, 0, 0x98038aa0u + 1, tcpflag::rst | tcpflag::ack},
        // With ACK: the sequence number it acknowledged.
        {&kTcp4Data, 1001, 0, tcpflag::rst},
    };
    // Each reset goes from the segment's destination back to its source, with no payload.
    for (const Case &c : cases) {
        Bytes bytes = *c.packet;
        const auto segment = parse(bytes);
        ASSERT_TRUE(segment);
        auto reset = buildTcpReset(*segment);
        ASSERT_TRUE(reset);
        EXPECT_TRUE(independentlyValid(*reset));
        const auto view = parse(*reset);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->source, segment->destination);
        EXPECT_EQ(view->destination, segment->source);
        EXPECT_EQ(view->sourcePort, segment->destinationPort);
        EXPECT_EQ(view->destinationPort, segment->sourcePort);
        EXPECT_EQ(view->sequence, c.sequence);
        EXPECT_EQ(view->acknowledgment, c.acknowledgment);
        EXPECT_EQ(view->tcpFlags, c.flags);
        EXPECT_TRUE(view->payload.empty());
    }
    // A FIN without ACK and with data counts the data and the FIN.
    Bytes fin = changed(kTcp4Data, [](Bytes &b) { b[33] = tcpflag::fin; });
    Bytes finReset = *buildTcpReset(*parse(fin));
    // The acknowledgment is the segment's sequence number plus its 37 data bytes plus 1 for the
    // FIN.
    EXPECT_EQ(parse(finReset)->acknowledgment, 1241472420u + 37 + 1);
    EXPECT_EQ(parse(finReset)->tcpFlags, tcpflag::rst | tcpflag::ack);

    // A reset is never answered with a reset.
    Bytes rst = changed(kTcp4Syn, [](Bytes &b) { b[33] = tcpflag::rst; });
    EXPECT_FALSE(buildTcpReset(*parse(rst)));
    // Only TCP segments get a reset.
    Bytes udp = kUdp4Dns;
    EXPECT_FALSE(buildTcpReset(*parse(udp)));
}

// The kernel as the peer: a fresh network namespace with one TUN device, tun0 at 10.0.0.1/24
// and fd00::1/64, whose far end the test plays. The kernel drops what it disagrees with, a
// wrong checksum included, so each exchange shows the codec's packets are right.
class KernelPeer : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // The namespace is made first so the TUN device and the addresses live only inside it. A
        // non-empty failure message, such as when the process is not root, skips the test.
        if (const std::string &failure = namespace_.emplace().failure(); !failure.empty()) GTEST_SKIP() << failure;
        // Non-blocking, so a read never hangs; poll waits instead.
        tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq request{};
        // IFF_NO_PI gives raw IP packets with no packet-information prefix, the form parsePacket
        // takes.
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // `request` is value-initialised, so the name copied in stays terminated.
        std::strncpy(request.ifr_name, "tun0", IFNAMSIZ - 1);
        // errno is that of whichever call failed, the open or the ioctl.
        if (tun_ < 0 || ::ioctl(tun_, TUNSETIFF, &request) != 0) GTEST_SKIP() << "cannot create a TUN device: " << std::strerror(errno);
        // nodad makes the IPv6 address usable at once. ping_group_range lets any group open ICMP
        // datagram sockets, which EchoReplyAnswersAPing uses.
        ASSERT_EQ(std::system("ip link set lo up && ip addr add 10.0.0.1/24 dev tun0 && "
                              "ip -6 addr add fd00::1/64 dev tun0 nodad && ip link set tun0 up && "
                              "sysctl -qw net.ipv4.ping_group_range='0 2147483647'"),
                  0);
    }

    void TearDown() override {
        // The descriptors are closed before the namespace goes, so nothing stays open in it.
        for (const int fd : sockets_) ::close(fd);
        if (tun_ >= 0) ::close(tun_);
        namespace_.reset();
    }

    bool v4() const { return GetParam() == 4; }
    // `local` is the kernel's address on tun0; `remote` is in the same subnet, so the kernel sends
    // it through tun0, to the test.
    asio::ip::address local() const { return ip(v4() ? "10.0.0.1" : "fd00::1"); }
    asio::ip::address remote() const { return ip(v4() ? "10.0.0.2" : "fd00::2"); }

    int socketOf(int type, int protocol = 0) {
        // Non-blocking, so the connects below return at once.
        const int fd = ::socket(v4() ? AF_INET : AF_INET6, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        // Recorded for TearDown to close.
        sockets_.push_back(fd);
        return fd;
    }

    static bool readable(int fd, short events = POLLIN) {
        pollfd waiting{fd, events, 0};
        // Waits up to 2 seconds; false on a timeout or an error.
        return ::poll(&waiting, 1, 2000) == 1;
    }

    // The next packet the kernel sends out through the device that `wanted` accepts.
    std::optional<Bytes> nextPacket(const std::function<bool(const PacketView &)> &wanted) {
        // Packets that do not parse or are not wanted are thrown away until the 2-second deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto packet = readTun(100)) {
                // The bytes are returned, not the view, since the view points into the local
                // buffer; the caller parses them again.
                if (const auto view = parse(*packet); view && wanted(*view)) return packet;
            }
        }
        return std::nullopt;
    }

    std::optional<Bytes> readTun(int milliseconds) {
        pollfd waiting{tun_, POLLIN, 0};
        if (::poll(&waiting, 1, milliseconds) != 1) return std::nullopt;
        // 65536 bytes hold any IPv4 packet. Each read returns exactly one packet.
        Bytes packet(65536);
        const ssize_t size = ::read(tun_, packet.data(), packet.size());
        if (size <= 0) return std::nullopt;
        packet.resize(std::size_t(size));
        return packet;
    }

    // One write injects one packet, as if it had arrived on tun0 from the far end.
    void deliver(const Bytes &packet) { ASSERT_EQ(::write(tun_, packet.data(), packet.size()), ssize_t(packet.size())); }

    // Kept optional so that SetUp can create the namespace and TearDown can end it at a chosen
    // point.
    std::optional<nimbra::test::FreshNetworkNamespace> namespace_;
    int tun_ = -1;
    std::vector<int> sockets_;
};

// The test names end in IPv4 and IPv6.
INSTANTIATE_TEST_SUITE_P(Versions, KernelPeer, ::testing::Values(4, 6),
                         [](const auto &info) { return "IPv" + std::to_string(info.param); });

TEST_P(KernelPeer, BuiltUdpReplyReachesTheSocket) {
    // The kernel drops a datagram whose checksum is wrong, so the built packet reaching this
    // socket shows its checksum is right.
    const int socket = socketOf(SOCK_DGRAM);
    const asio::ip::udp::endpoint bound(local(), 5000);
    ASSERT_EQ(::bind(socket, bound.data(), socklen_t(bound.size())), 0);
    const Bytes answer = {'a', 'n', 's', 'w', 'e', 'r'};
    deliver(buildUdpPacket(remote(), 53, local(), 5000, answer));
    ASSERT_TRUE(readable(socket));
    asio::ip::udp::endpoint from;
    socklen_t fromSize = socklen_t(from.capacity());
    Bytes received(64);
    // The source endpoint has to come back as remote:53.
    const ssize_t size = ::recvfrom(socket, received.data(), received.size(), 0, from.data(), &fromSize);
    // A failed recvfrom returns -1, which is clamped to 0 bytes.
    received.resize(std::size_t(std::max<ssize_t>(size, 0)));
    EXPECT_EQ(received, answer);
    EXPECT_EQ(from, asio::ip::udp::endpoint(remote(), 53));
}

TEST_P(KernelPeer, EchoReplyAnswersAPing) {
    // An ICMP datagram socket: the kernel fills in the identifier and the checksum of what it
    // sends.
    const int ping = socketOf(SOCK_DGRAM, v4() ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6));
    // Type, code 0, checksum and identifier left zero for the kernel, sequence number 42, then the
    // data.
    const Bytes request = {std::uint8_t(v4() ? 8 : 128), 0, 0, 0, 0, 0, 0, 42, 'p', 'i', 'n', 'g'};
    const asio::ip::udp::endpoint to(remote(), 0);
    ASSERT_EQ(::sendto(ping, request.data(), request.size(), 0, to.data(), socklen_t(to.size())), ssize_t(request.size()));
    auto sent = nextPacket([](const PacketView &view) { return view.echoRequest; });
    ASSERT_TRUE(sent);
    const auto view = parse(*sent);
    EXPECT_TRUE(checksumsValid(*view));
    // The kernel matches the reply to the socket by its identifier.
    deliver(*buildEchoReply(*view));
    ASSERT_TRUE(readable(ping));
    Bytes reply(64);
    reply.resize(std::size_t(std::max<ssize_t>(::recv(ping, reply.data(), reply.size(), 0), 0)));
    ASSERT_EQ(reply.size(), request.size());
    EXPECT_EQ(reply[0], v4() ? 0 : 129);
    // The identifier is left out of the comparison, since the kernel replaced it.
    EXPECT_EQ(slice(reply, 6, reply.size()), slice(request, 6, request.size()));
}

TEST_P(KernelPeer, ResetRefusesAConnection) {
    const int client = socketOf(SOCK_STREAM);
    const asio::ip::tcp::endpoint to(remote(), 444);
    ::connect(client, to.data(), socklen_t(to.size()));
    auto syn = nextPacket([](const PacketView &view) { return view.protocol == ipproto::tcp && view.hasTcpFlag(tcpflag::syn); });
    ASSERT_TRUE(syn);
    deliver(*buildTcpReset(*parse(*syn)));
    // A failed non-blocking connect makes the socket writable, and SO_ERROR then holds the cause.
    ASSERT_TRUE(readable(client, POLLOUT));
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &size);
    EXPECT_EQ(error, ECONNREFUSED);
}

// The NAT towards the kernel's own stack: a connection to remote:443 is rewritten to come
// from a fake address and end at a local listener, and the listener's replies back.
TEST_P(KernelPeer, RewrittenConnectionEndsAtALocalListener) {
    // In the same subnet as tun0, so the listener's replies to it go out through the device.
    const auto fake = ip(v4() ? "10.0.0.3" : "fd00::3");
    const int listener = socketOf(SOCK_STREAM);
    const asio::ip::tcp::endpoint listening(local(), 7000);
    ASSERT_EQ(::bind(listener, listening.data(), socklen_t(listening.size())), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const int client = socketOf(SOCK_STREAM);
    const asio::ip::tcp::endpoint to(remote(), 443);
    ::connect(client, to.data(), socklen_t(to.size()));

    // Counts packets carried in either direction over all three carryUntil calls.
    int rewritten = 0;
    // Carries packets through the NAT until `done`, for at most a few seconds.
    const auto carryUntil = [&](const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // `done` is checked before each read, so a condition that already holds carries nothing
        // more.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            auto packet = readTun(20);
            if (!packet) continue;
            auto view = parse(*packet);
            // Anything that is not TCP is dropped, not delivered.
            if (!view || view->protocol != ipproto::tcp) continue;
            EXPECT_TRUE(checksumsValid(*view));
            // Client to remote:443 becomes fake to local:7000, keeping the client's port, so the
            // reverse rule can find the client's port again.
            if (view->destination == remote() && view->destinationPort == 443) {
                EXPECT_TRUE(rewriteEndpoints(*view, fake, view->sourcePort, local(), 7000));
            } else if (view->source == local() && view->sourcePort == 7000 && view->destination == fake) {
                // The listener's side is turned back into remote:443 to the client's own port, so
                // the client sees the endpoint it dialled.
                EXPECT_TRUE(rewriteEndpoints(*view, remote(), 443, local(), view->destinationPort));
            } else {
                // Any other packet is not delivered.
                continue;
            }
            EXPECT_TRUE(checksumsValid(*view));
            deliver(*packet);
            ++rewritten;
        }
        return true;
    };
    int server = -1;
    // accept4 fails until the handshake is complete, and each of its segments has to be carried
    // through the NAT first.
    ASSERT_TRUE(carryUntil([&] { return (server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; }));
    // Recorded even if it stayed -1 after a timeout.
    sockets_.push_back(server);

    const auto exchange = [&](int from, int to, const std::string &text) {
        EXPECT_EQ(::send(from, text.data(), text.size(), 0), ssize_t(text.size()));
        std::string received;
        EXPECT_TRUE(carryUntil([&] {
            char chunk[64];
            // A non-blocking recv returns -1 while nothing has arrived, which adds nothing.
            const ssize_t size = ::recv(to, chunk, sizeof chunk, 0);
            if (size > 0) received.append(chunk, std::size_t(size));
            return received.size() >= text.size();
        }));
        EXPECT_EQ(received, text);
    };
    // The odd length puts the trailing half-word case into the incremental checksum updates.
    exchange(client, server, "question with an odd length");
    exchange(server, client, "answer");

    // Each side saw the other where the NAT put it.
    asio::ip::tcp::endpoint peer;
    socklen_t size = socklen_t(peer.capacity());
    ::getpeername(server, peer.data(), &size);
    // The server sees the fake address, and the client sees the remote:443 endpoint it connected
    // to.
    EXPECT_EQ(peer.address(), fake);
    size = socklen_t(peer.capacity());
    ::getpeername(client, peer.data(), &size);
    EXPECT_EQ(peer, to);
    // The handshake alone takes three rewritten segments, and each exchange adds its data
    // segments.
    EXPECT_GE(rewritten, 6);
}

}  // namespace
