/*
 * Parses one line of /proc/net/tcp or tcp6 into a ProcNetTcpEntry. `nextField` splits the line on
 * blanks, and each field passes through strict hex or decimal readers, so a heading or malformed
 * line yields nothing rather than a partly filled entry. Addresses are kept as 16 bytes with IPv4
 * mapped, so entries from both tables compare with the same endpoint.
 */
#include "proc_net_tcp.h"

#include <cstring>

namespace nimbra::ostrel {

namespace {

// The next run of non-blank characters, consumed from `text`.
std::string_view nextField(std::string_view &text) {
    // Once only blanks remain, `text` is cleared, so every later call also returns an empty field,
    // which the parser treats as malformed.
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    const std::size_t end = text.find_first_of(" \t", start);
    const std::string_view field = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    return field;
}

// At most `maxDigits` digits, with 8 keeping the value within 32 bits. For example, "2306" gives
// 0x2306 = 8966.
std::optional<std::uint32_t> hexNumber(std::string_view digits, std::size_t maxDigits) {
    if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return std::nullopt;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// The value accumulates in 64 bits, so a 10-digit value such as "4294967296" fails the range check
// below instead of wrapping.
std::optional<std::uint32_t> decimalNumber(std::string_view digits) {
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// "0100007F:2306" or 32 hex digits of IPv6, a colon and the port.
std::optional<SocketEndpoint> endpointField(std::string_view field) {
    const std::size_t colon = field.find(':');
    // The colon sits at 8 for IPv4 or at 32 for IPv6, and the port must be exactly 4 hex digits.
    if (colon != 8 && colon != 32) return std::nullopt;
    const auto port = field.size() - colon - 1 == 4 ? hexNumber(field.substr(colon + 1), 4) : std::nullopt;
    if (!port) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    // colon / 8 gives 1 word for IPv4 and 4 for IPv6.
    for (std::size_t word = 0; word < colon / 8; ++word) {
        const auto value = hexNumber(field.substr(word * 8, 8), 8);
        if (!value) return std::nullopt;
        // The value is stored in host order. On a little-endian machine, "0100007F" is 0x0100007F,
        // which lands as 7F 00 00 01, that is 127.0.0.1.
        std::memcpy(bytes.data() + word * 4, &*value, 4);  // the word as it lay in the kernel's memory
    }
    // IPv4 addresses go through the mapped form so they equal those taken from asio endpoints.
    if (colon == 8) {
        std::array<std::uint8_t, 4> v4;
        std::memcpy(v4.data(), bytes.data(), 4);
        return ipv4Endpoint(v4, static_cast<std::uint16_t>(*port));
    }
    return SocketEndpoint{bytes, static_cast<std::uint16_t>(*port)};
}

// "00000000:00000005": two hex numbers.
bool queuesField(std::string_view field, ProcNetTcpEntry &entry) {
    // The transmit queue comes before the colon and the receive queue after it, each up to 8 hex
    // digits.
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    const auto tx = hexNumber(field.substr(0, colon), 8);
    const auto rx = hexNumber(field.substr(colon + 1), 8);
    if (!tx || !rx) return false;
    entry.txQueue = *tx;
    entry.rxQueue = *rx;
    return true;
}

}  // namespace

// Bytes 0–9 stay zero, bytes 10–11 are 0xff and the last four hold the address, giving
// ::ffff:a.b.c.d.
SocketEndpoint ipv4Endpoint(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    SocketEndpoint endpoint;
    endpoint.address[10] = 0xff;
    endpoint.address[11] = 0xff;
    std::memcpy(endpoint.address.data() + 12, address.data(), 4);
    endpoint.port = port;
    return endpoint;
}

std::optional<ProcNetTcpEntry> parseProcNetTcpLine(std::string_view line) {
    // "  12: 0100007F:2306 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000 ..."
    std::string_view rest = line;
    const std::string_view slot = nextField(rest);
    // The slot "12:" must be a decimal number followed by a colon. The heading's first field fails
    // this check.
    if (slot.size() < 2 || slot.back() != ':' || !decimalNumber(slot.substr(0, slot.size() - 1))) return std::nullopt;
    ProcNetTcpEntry entry;
    const auto local = endpointField(nextField(rest));
    const auto remote = endpointField(nextField(rest));
    if (!local || !remote) return std::nullopt;
    entry.local = *local;
    entry.remote = *remote;
    const auto state = hexNumber(nextField(rest), 2);
    if (!state) return std::nullopt;
    entry.state = static_cast<std::uint8_t>(*state);
    if (!queuesField(nextField(rest), entry)) return std::nullopt;
    // Both fields must be present but are not interpreted. Each call consumes one field, so the
    // uid is read from the field after them.
    if (nextField(rest).empty() || nextField(rest).empty()) return std::nullopt;  // timer, retransmissions
    const auto uid = decimalNumber(nextField(rest));
    if (!uid) return std::nullopt;
    entry.uid = *uid;
    return entry;
}

}  // namespace nimbra::ostrel
