#pragma once

// DNS messages on the wire (RFC 1035): the question of a query, the addresses and TTLs
// of a response, and the few messages the core writes itself. Every reader takes
// untrusted bytes: it checks each length against the end and gives nothing for a
// malformed message.
#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::ostrel::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kTypeHttps = 65;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kHeaderSize = 12;
// A negative answer is remembered for at most this long, whatever its SOA says.
inline constexpr std::uint32_t kMaxNegativeTtl = 300;

enum class Rcode : std::uint8_t { NoError = 0, FormatError = 1, ServerFailure = 2, NameError = 3, NotImplemented = 4, Refused = 5 };

struct Question {
    // Lower-case labels joined by dots, without the root dot ("" is the root). A '.',
    // '\' or a byte outside printable ASCII inside a label reads as \DDD.
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    // The name as sent (uncompressed, its case kept), then type and class: echoed in answers.
    std::vector<std::uint8_t> wire;

    bool sameAs(const Question &other) const { return name == other.name && type == other.type && klass == other.klass; }
};

struct Query {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    Question question;  // the first one

    int opcode() const { return (flags >> 11) & 0xf; }
};

struct Response {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::optional<Question> question;
    // A and AAAA records of the question's name, or of the names its CNAME chain leads to.
    std::vector<asio::ip::address> addresses;
    // How long the answer may be kept: the smallest TTL of the answer section or, for an
    // answer without records, the SOA's negative-caching time (capped); none when the
    // message gives no time.
    std::optional<std::uint32_t> ttl;

    std::uint8_t rcode() const { return flags & 0xf; }
    bool truncated() const { return (flags & 0x0200) != 0; }
};

// A query: a header without the response bit and at least one question.
std::optional<Query> parseQuery(std::span<const std::uint8_t> message);
// A response with every record readable to the end.
std::optional<Response> parseResponse(std::span<const std::uint8_t> message);

// An answer to `query` without records: with NoError the empty success that blocks a
// name, otherwise the given failure.
std::vector<std::uint8_t> buildAnswer(const Query &query, Rcode rcode);
// A recursive query for one name with a random ID and an EDNS0 record. Throws
// std::invalid_argument for a name that cannot be written (empty label, label over 63
// bytes, name over 255).
std::vector<std::uint8_t> buildQuery(std::string_view name, std::uint16_t type);

std::uint16_t idOf(std::span<const std::uint8_t> message);  // 0 when shorter than a header
void setId(std::vector<std::uint8_t> &message, std::uint16_t id);
// Replaces the TTL of every record but EDNS0's with change(ttl); false (and the message
// unchanged) when it does not parse.
bool rewriteTtls(std::vector<std::uint8_t> &message, const std::function<std::uint32_t(std::uint32_t)> &change);

// "A", "AAAA", "HTTPS" and the other common types by name (case-insensitive).
std::optional<std::uint16_t> typeFromName(std::string_view name);
// The name of a type for the log, its number when it has none here.
std::string typeName(std::uint16_t type);

}  // namespace nimbra::ostrel::dns
