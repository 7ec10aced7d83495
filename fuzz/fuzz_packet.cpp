// Packets from the TUN device come from any program on the machine: the codec must read
// anything without reading past the packet, and what it rewrites or builds from a packet
// must parse again with checksums that hold exactly when the original's held.
#include "packet.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace nimbra::ostrel;

namespace {

// Every property check below goes through this, so a broken one aborts and the fuzzer keeps the
// input as a crash.
void require(bool condition) {
    if (!condition) std::abort();
}

// True when part lies wholly inside whole by address; an empty part sitting at whole's end still
// counts, since only its end is compared with whole's end.
bool within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A packet the codec built itself must parse as one whole packet, unfragmented, with valid
// checksums, or the builder is at fault.
PacketView parseBuilt(std::vector<std::uint8_t> &bytes) {
    const auto view = parsePacket(bytes);
    require(view.has_value());
    require(view->bytes.size() == bytes.size());
    require(!view->fragment);
    require(checksumsValid(*view));
    return *view;
}

// Takes bytes by value, so the in-place rewrite works on a copy and the caller's buffer stays as
// it was parsed.
void checkRewrite(std::vector<std::uint8_t> bytes, const PacketView &original) {
    // Not tested for a value: these bytes are a copy of ones the caller has already parsed
    // successfully.
    auto view = parsePacket(bytes);
    // Taken before the rewrite, because the rewrite must carry checksum validity over unchanged,
    // good staying good and bad staying bad.
    const bool valid = checksumsValid(*view);
    const bool v4 = view->version == 4;
    // New addresses match the packet's family, since a rewrite cannot turn an IPv4 packet into
    // IPv6.
    const auto source = v4 ? asio::ip::address(asio::ip::make_address_v4("198.18.3.4"))
                           : asio::ip::address(asio::ip::make_address_v6("fdfe::34"));
    const auto destination = v4 ? asio::ip::address(asio::ip::address_v4::loopback())
                                : asio::ip::address(asio::ip::address_v6::loopback());
    // Only an unfragmented TCP or UDP packet has ports to change; for any other packet the rewrite
    // must refuse and report false.
    const bool rewritable = !view->fragment && (view->protocol == ipproto::tcp || view->protocol == ipproto::udp);
    require(rewriteEndpoints(*view, source, 4321, destination, original.sourcePort) == rewritable);
    if (!rewritable) return;
    require(checksumsValid(*view) == valid);
    // Parsed again from the buffer, to prove the bytes changed and not just the view.
    const auto again = parsePacket(bytes);
    require(again.has_value());
    require(again->source == source && again->destination == destination);
    require(again->sourcePort == 4321 && again->destinationPort == original.sourcePort);
    // Protocol, payload offset and payload length stay the same, so the rewrite only overwrites
    // header fields in place.
    require(again->protocol == original.protocol && again->payloadOffset == original.payloadOffset);
    require(again->payload.size() == original.payload.size());
    require(checksumsValid(*again) == valid);
}

// An offloaded packet's checksum field holds only the pseudo-header's sum, so the rewrite
// adjusts it for the addresses alone; it must stay within the packet and keep its shape.
void checkPartialRewrite(std::vector<std::uint8_t> bytes, const PacketView &original) {
    auto view = parsePacket(bytes);
    const auto source = view->version == 4 ? asio::ip::address(asio::ip::make_address_v4("172.19.0.2"))
                                           : asio::ip::address(asio::ip::make_address_v6("fdfe::2"));
    const bool rewritable = !view->fragment && (view->protocol == ipproto::tcp || view->protocol == ipproto::udp);
    // The final true picks the offloaded mode; checksum validity is not compared here, only
    // addresses, ports and payload size.
    require(rewriteEndpoints(*view, source, 10000, original.source, 80, true) == rewritable);
    if (!rewritable) return;
    const auto again = parsePacket(bytes);
    require(again.has_value());
    require(again->source == source && again->destination == original.source);
    require(again->sourcePort == 10000 && again->destinationPort == 80);
    require(again->payload.size() == original.payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the input, so a read past it is caught and rewriting has its own bytes.
    std::vector<std::uint8_t> bytes(data, data + size);
    // Inputs the parser rejects end here; only accepted packets have properties to check.
    const auto view = parsePacket(bytes);
    if (!view) return 0;
    const std::span<const std::uint8_t> whole(bytes);
    require(view->version == 4 || view->version == 6);
    // The view starts at the buffer's first byte, so parsing reads the packet where it lies.
    require(within(view->bytes, whole) && view->bytes.data() == bytes.data());
    // Offsets keep their order: the transport header starts no later than the payload, which
    // starts no later than the packet's end.
    require(view->transportOffset <= view->payloadOffset && view->payloadOffset <= view->bytes.size());
    require(within(view->payload, view->bytes) && view->payload.data() == view->bytes.data() + view->payloadOffset);
    require(view->source.is_v4() == (view->version == 4) && view->destination.is_v4() == (view->version == 4));
    require(!view->echoRequest || view->icmpCode == 0);

    // Both checks get copies, so bytes, and the view that reads it, stay as parsed for the
    // builders below.
    checkRewrite(bytes, *view);
    checkPartialRewrite(bytes, *view);

    // A reply exists only for an echo request; it swaps the addresses and must carry the same
    // payload with code 0.
    if (auto reply = buildEchoReply(*view)) {
        require(view->echoRequest);
        const auto answer = parseBuilt(*reply);
        require(answer.source == view->destination && answer.destination == view->source);
        require(!answer.echoRequest && answer.icmpCode == 0);
        require(std::equal(answer.payload.begin(), answer.payload.end(), view->payload.begin(), view->payload.end()));
    } else {
        // Refusing an echo request is allowed only for a fragment or a multicast or broadcast
        // destination.
        require(!view->echoRequest || view->fragment || view->destination.is_multicast() ||
                view->destination == asio::ip::address(asio::ip::address_v4::broadcast()));
    }

    // A reset may be refused for any packet, but one that is built must go from the destination
    // port back to the source port, empty.
    if (auto reset = buildTcpReset(*view)) {
        const auto answer = parseBuilt(*reset);
        require(answer.protocol == ipproto::tcp && answer.hasTcpFlag(tcpflag::rst) && answer.payload.empty());
        require(answer.sourcePort == view->destinationPort && answer.destinationPort == view->sourcePort);
    }

    // A UDP datagram built back from destination to source must carry the same payload and parse
    // with valid checksums.
    if (view->protocol == ipproto::udp && !view->fragment) {
        auto built = buildUdpPacket(view->destination, view->destinationPort, view->source, view->sourcePort, view->payload);
        const auto answer = parseBuilt(built);
        require(std::equal(answer.payload.begin(), answer.payload.end(), view->payload.begin(), view->payload.end()));
    }
    return 0;
}
