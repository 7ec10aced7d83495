/*
 * Encodes and decodes the helper's frames. Each frame is a four-byte big-endian length of
 * everything after it, a version byte, a kind byte (an Operation for requests, a Status for
 * answers) and a payload. Writer appends fields big-endian and fills in the length in take().
 * Decoding runs openFrame for the header, then reads the payload for the kind, rejects leftover or
 * missing bytes, and finally applies requestProblem's checks of meaning. Encoders clamp counts and
 * texts to what their length fields hold; decoders refuse anything beyond the limits rather than
 * clamping.
 */
#include "tun_helper_protocol.h"

#include "byte_reader.h"

#include <algorithm>

namespace nimbra::ostrel::tunhelper {

namespace {

// Four length bytes, one version byte and one kind byte.
constexpr std::size_t kHeaderSize = 6;  // length, version, kind
// Bits of the ApplyRoutes flags byte; any other bit makes decodeRequest refuse the request.
constexpr std::uint8_t kFlagIpv6 = 1;
constexpr std::uint8_t kFlagStrict = 2;

class Writer {
public:
    // The four zero bytes are a placeholder for the length that take() writes.
    explicit Writer(std::uint8_t kind) : bytes_{0, 0, 0, 0, kProtocolVersion, kind} {}

    void u8(std::uint8_t value) { bytes_.push_back(value); }
    void u16(std::uint16_t value) {
        u8(static_cast<std::uint8_t>(value >> 8));
        u8(static_cast<std::uint8_t>(value));
    }
    void u32(std::uint32_t value) {
        u16(static_cast<std::uint16_t>(value >> 16));
        u16(static_cast<std::uint16_t>(value));
    }
    // Cuts the text to limit bytes before writing its length, so the length field always matches
    // the bytes that follow. wide selects a two-byte length instead of one byte.
    void text(std::string_view value, std::size_t limit, bool wide) {
        value = value.substr(0, limit);
        if (wide) u16(static_cast<std::uint16_t>(value.size()));
        else u8(static_cast<std::uint8_t>(value.size()));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
    }
    // Layout: a family byte of 4 or 6, then addressSize() address bytes, then the prefix length
    // byte.
    void prefix(const IpPrefix &prefix) {
        u8(prefix.v6 ? 6 : 4);
        bytes_.insert(bytes_.end(), prefix.address.begin(), prefix.address.begin() + static_cast<std::ptrdiff_t>(prefix.addressSize()));
        u8(static_cast<std::uint8_t>(prefix.length));
    }
    void prefixes(const std::vector<IpPrefix> &list) {
        // Count and entries are clamped together, so the written count always matches the number
        // of prefixes that follow.
        u16(static_cast<std::uint16_t>(std::min(list.size(), kMaxRanges)));
        for (std::size_t i = 0; i < list.size() && i < kMaxRanges; ++i) prefix(list[i]);
    }
    std::vector<std::uint8_t> take() {
        // The length covers version, kind and payload. For example, a Hello request is 6 bytes
        // whose length field is 2.
        const auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
        for (int i = 0; i < 4; ++i) bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        return std::move(bytes_);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// The payload of a frame whose header is right; nothing otherwise.
std::optional<std::pair<std::uint8_t, std::span<const std::uint8_t>>> openFrame(std::span<const std::uint8_t> frame, std::string &why) {
    // Checks run in order: minimum size, maximum size, length field, version. The kind is left to
    // the caller.
    if (frame.size() < kHeaderSize) {
        why = "truncated frame";
        return std::nullopt;
    }
    if (frame.size() > kMaxFrame) {
        why = "frame too large";
        return std::nullopt;
    }
    ByteReader reader{frame};
    const auto length = reader.read(4);
    // The length must equal the remaining bytes exactly; a frame with trailing or missing bytes
    // fails here.
    if (length != frame.size() - 4) {
        why = "frame length " + std::to_string(length) + " does not match its " + std::to_string(frame.size() - 4) + " bytes";
        return std::nullopt;
    }
    const auto version = reader.read(1);
    if (version != kProtocolVersion) {
        why = "protocol version " + std::to_string(version) + " (this helper speaks " + std::to_string(kProtocolVersion) + ")";
        return std::nullopt;
    }
    const auto kind = static_cast<std::uint8_t>(reader.read(1));
    // The payload span points into the caller's frame and is valid only as long as that buffer.
    return std::pair{kind, frame.subspan(kHeaderSize)};
}

std::optional<IpPrefix> readPrefix(ByteReader &reader) {
    const auto family = reader.read(1);
    // reader.ok is checked first, so a payload that ended is not mistaken for an unknown family.
    if (!reader.ok || (family != 4 && family != 6)) return std::nullopt;
    IpPrefix prefix;
    prefix.v6 = family == 6;
    const auto address = reader.take(prefix.addressSize());
    const auto length = reader.read(1);
    // A length equal to bits() is accepted, so /32 and /128 host prefixes pass.
    if (!reader.ok || length > static_cast<std::uint64_t>(prefix.bits())) return std::nullopt;
    std::copy(address.begin(), address.end(), prefix.address.begin());
    prefix.length = static_cast<int>(length);
    return prefix;
}

// All or nothing: the first bad prefix discards the whole list.
std::optional<std::vector<IpPrefix>> readPrefixes(ByteReader &reader, std::size_t count) {
    std::vector<IpPrefix> out;
    for (std::size_t i = 0; i < count; ++i) {
        auto prefix = readPrefix(reader);
        if (!prefix) return std::nullopt;
        out.push_back(*prefix);
    }
    return out;
}

// v6 unset accepts either family. When set, every range must be of that family, and the first
// offending range gives the message.
std::optional<std::string> rangesProblem(const std::vector<IpPrefix> &ranges, std::optional<bool> v6, const char *what) {
    if (ranges.size() > kMaxRanges) return std::string("more than ") + std::to_string(kMaxRanges) + " " + what + "s";
    for (const IpPrefix &range : ranges) {
        // readPrefix already limits decoded lengths; this check also covers a Request built
        // without decodeRequest.
        if (range.length < 0 || range.length > range.bits()) return std::string(what) + " with prefix length " + std::to_string(range.length);
        if (v6 && range.v6 != *v6) return std::string(what) + " " + range.text() + " is not " + (*v6 ? "IPv6" : "IPv4");
    }
    return std::nullopt;
}

}  // namespace

// A name must be 1 to 15 characters, start with "nimbra" and use only a-z, 0-9 and '-'. For
// example, "nimbra0" passes, "nimbra_0" fails on '_', and "Nimbra0" fails the prefix.
std::optional<std::string> deviceNameProblem(std::string_view name) {
    if (name.empty() || name.size() > 15) return "device name of " + std::to_string(name.size()) + " characters (1 to 15)";
    // substr(0, 6) of a shorter name is the whole name, so "nim" fails here as well.
    if (name.substr(0, 6) != "nimbra") return "device name \"" + std::string(name) + "\" does not start with \"nimbra\"";
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return "device name \"" + std::string(name) + "\" has characters other than a-z, 0-9 and '-'";
    }
    return std::nullopt;
}

std::optional<std::string> interfaceAddressProblem(const IpPrefix &address) {
    const auto &a = address.address;
    if (address.length < 0 || address.length > address.bits()) return "address with prefix length " + std::to_string(address.length);
    // A wider subnet would put a connected route over much of the machine's address space.
    if (address.length < (address.v6 ? 16 : 8)) return "interface address " + address.text() + " has too wide a subnet";
    const bool unspecified = std::all_of(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(address.addressSize()), [](std::uint8_t b) { return b == 0; });
    bool special;
    if (address.v6) {
        // ::1 is fifteen zero bytes followed by 1. A first byte of 0xff is the IPv6 multicast
        // range.
        const bool loopback = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; }) && a[15] == 1;
        special = unspecified || loopback || a[0] == 0xff;
    } else {
        special = unspecified || a[0] == 127 || a[0] >= 224;  // loopback, multicast, reserved, broadcast
    }
    if (special) return "interface address " + address.text() + " is loopback, multicast or unspecified";
    return std::nullopt;
}

// Checks what a well-formed request means: names, MTU, address counts and families. Operations
// whose payload needs no further check pass.
std::optional<std::string> requestProblem(const Request &request) {
    switch (request.operation) {
    case Operation::Hello:
    case Operation::RemoveRoutes:
    case Operation::Intact:
    case Operation::MarkSocket:
        return std::nullopt;
    case Operation::OpenDevice:
        return deviceNameProblem(request.name);
    case Operation::ConfigureDevice:
        if (auto problem = deviceNameProblem(request.name)) return problem;
        // The message text spells out the bounds as numbers; it must be kept in step with kMinMtu
        // and kMaxMtu.
        if (request.mtu < kMinMtu || request.mtu > kMaxMtu) return "MTU " + std::to_string(request.mtu) + " outside 576..65535";
        if (request.addresses.empty() || request.addresses.size() > kMaxInterfaceAddresses)
            return std::to_string(request.addresses.size()) + " interface addresses (1 to " + std::to_string(kMaxInterfaceAddresses) + ")";
        for (const IpPrefix &address : request.addresses) {
            if (auto problem = interfaceAddressProblem(address)) return problem;
        }
        return std::nullopt;
    case Operation::ApplyRoutes:
        // Route addresses may be of either family; excludeV4 must be all IPv4 and excludeV6 all
        // IPv6.
        if (auto problem = rangesProblem(request.routes.routeAddresses, std::nullopt, "route address")) return problem;
        if (auto problem = rangesProblem(request.routes.excludeV4, false, "excluded range")) return problem;
        return rangesProblem(request.routes.excludeV6, true, "excluded range");
    }
    // Reached only for values outside the enumerators handled above.
    return "unknown operation " + std::to_string(static_cast<int>(request.operation));
}

const char *operationName(Operation operation) {
    switch (operation) {
    case Operation::Hello: return "hello";
    case Operation::OpenDevice: return "open device";
    case Operation::ConfigureDevice: return "configure device";
    case Operation::ApplyRoutes: return "apply routes";
    case Operation::RemoveRoutes: return "remove routes";
    case Operation::Intact: return "intact";
    case Operation::MarkSocket: return "mark socket";
    }
    return "unknown";
}

// Names are cut to 255 bytes and addresses to 255 entries to fit their one-byte fields.
// ConfigureDevice carries the name, a 32-bit MTU, an address count and the prefixes. The decoder
// still refuses names over 15 characters.
std::vector<std::uint8_t> encodeRequest(const Request &request) {
    Writer writer(static_cast<std::uint8_t>(request.operation));
    switch (request.operation) {
    case Operation::OpenDevice:
        writer.text(request.name, 255, false);
        break;
    case Operation::ConfigureDevice:
        writer.text(request.name, 255, false);
        writer.u32(request.mtu);
        writer.u8(static_cast<std::uint8_t>(std::min<std::size_t>(request.addresses.size(), 255)));
        for (std::size_t i = 0; i < request.addresses.size() && i < 255; ++i) writer.prefix(request.addresses[i]);
        break;
    case Operation::ApplyRoutes:
        // The ipv6 and strictRoute booleans become bits 1 and 2 of one byte.
        writer.u8(static_cast<std::uint8_t>((request.routes.ipv6 ? kFlagIpv6 : 0) | (request.routes.strictRoute ? kFlagStrict : 0)));
        writer.prefixes(request.routes.routeAddresses);
        writer.prefixes(request.routes.excludeV4);
        writer.prefixes(request.routes.excludeV6);
        break;
    case Operation::Intact:
        writer.u8(request.routed ? 1 : 0);
        break;
    case Operation::Hello:
    case Operation::RemoveRoutes:
    case Operation::MarkSocket:
        break;
    }
    return writer.take();
}

// Returns either the request or the first reason for refusing it. The order is header, kind,
// payload fields, truncation, trailing bytes, then requestProblem.
std::variant<Request, std::string> decodeRequest(std::span<const std::uint8_t> frame) {
    std::string why;
    const auto opened = openFrame(frame, why);
    if (!opened) return why;
    const auto [kind, payload] = *opened;
    // Only kinds from Hello through MarkSocket are accepted.
    if (kind < static_cast<std::uint8_t>(Operation::Hello) || kind > static_cast<std::uint8_t>(Operation::MarkSocket))
        return "unknown operation " + std::to_string(kind);
    Request request;
    request.operation = static_cast<Operation>(kind);
    ByteReader reader{payload};
    auto readName = [&] {
        // One length byte, then that many name bytes. A payload that ends early is caught by the
        // reader.ok check after the switch.
        const auto name = reader.take(reader.read(1));
        request.name.assign(name.begin(), name.end());
    };
    const std::string malformed = std::string("malformed ") + operationName(request.operation) + " request";
    switch (request.operation) {
    case Operation::OpenDevice:
        readName();
        break;
    case Operation::ConfigureDevice: {
        readName();
        request.mtu = static_cast<std::uint32_t>(reader.read(4));
        // The address count comes from one byte. requestProblem later limits it to
        // kMaxInterfaceAddresses.
        auto addresses = readPrefixes(reader, reader.read(1));
        if (!addresses) return malformed;
        request.addresses = std::move(*addresses);
        break;
    }
    case Operation::ApplyRoutes: {
        const auto flags = reader.read(1);
        if (flags & ~std::uint64_t(kFlagIpv6 | kFlagStrict)) return malformed + ": unknown flags";
        request.routes.ipv6 = flags & kFlagIpv6;
        request.routes.strictRoute = flags & kFlagStrict;
        for (auto *list : {&request.routes.routeAddresses, &request.routes.excludeV4, &request.routes.excludeV6}) {
            const auto count = reader.read(2);
            // The count is checked before any entry is read, so an oversized count is refused
            // without reading its ranges.
            if (count > kMaxRanges) return malformed + ": more than " + std::to_string(kMaxRanges) + " ranges";
            auto ranges = readPrefixes(reader, count);
            if (!ranges) return malformed;
            *list = std::move(*ranges);
        }
        break;
    }
    case Operation::Intact: {
        const auto routed = reader.read(1);
        if (routed > 1) return malformed;
        request.routed = routed == 1;
        break;
    }
    case Operation::Hello:
    case Operation::RemoveRoutes:
    case Operation::MarkSocket:
        break;
    }
    if (!reader.ok) return malformed + ": truncated";
    // The payload must be used up exactly. For example, a Hello frame with one extra byte gives
    // "malformed hello request: 1 bytes too many".
    if (reader.remaining() != 0) return malformed + ": " + std::to_string(reader.remaining()) + " bytes too many";
    if (auto problem = requestProblem(request)) return *problem;
    return request;
}

// The status travels in the kind byte. The flag byte is 0 or 1, and the text is cut to
// kMaxAnswerText with a two-byte length.
std::vector<std::uint8_t> encodeAnswer(const Answer &answer) {
    Writer writer(static_cast<std::uint8_t>(answer.status));
    writer.u8(answer.flag ? 1 : 0);
    writer.text(answer.text, kMaxAnswerText, true);
    return writer.take();
}

// Returns nothing, not a reason, for any bad answer. Status kinds up to Status::Unavailable are
// accepted.
std::optional<Answer> decodeAnswer(std::span<const std::uint8_t> frame) {
    std::string why;
    const auto opened = openFrame(frame, why);
    if (!opened) return std::nullopt;
    const auto [kind, payload] = *opened;
    if (kind > static_cast<std::uint8_t>(Status::Unavailable)) return std::nullopt;
    ByteReader reader{payload};
    Answer answer;
    answer.status = static_cast<Status>(kind);
    const auto flag = reader.read(1);
    const auto length = reader.read(2);
    const auto text = reader.take(length);
    // All checks run after every read: the payload must be fully used, the flag must be 0 or 1,
    // and the text must be within kMaxAnswerText.
    if (!reader.ok || reader.remaining() != 0 || flag > 1 || length > kMaxAnswerText) return std::nullopt;
    answer.flag = flag == 1;
    answer.text.assign(text.begin(), text.end());
    return answer;
}

}  // namespace nimbra::ostrel::tunhelper
