/*
 * Reads and writes DNS wire messages. readHeader and walk move through the questions and resource
 * records in order, and readName decodes names with compression pointers. parseResponse collects
 * TTLs, CNAMEs and A/AAAA records from that walk. Its result is a cache TTL and the addresses
 * reachable from the question name. rewriteTtls uses the same walk to patch TTL fields in place.
 * buildQuery and buildAnswer write messages with a single question, and typeFromName and typeName
 * map between record type names and their numbers.
 */
#include "dns_message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <set>

namespace nimbra::ostrel::dns {

namespace {

constexpr std::uint16_t kResponseBit = 0x8000;
constexpr std::uint16_t kOpcodeBits = 0x7800;
constexpr std::uint16_t kRecursionDesired = 0x0100;
constexpr std::uint16_t kRecursionAvailable = 0x0080;
constexpr std::uint16_t kCheckingDisabled = 0x0010;
// Largest encoded name: the length bytes, the label bytes and the root byte together.
constexpr std::size_t kMaxNameWire = 255;
// Limits how many compression pointers one name may follow, on top of the backward-only rule in
// readName.
constexpr int kMaxJumps = 128;
constexpr int kMaxCnameHops = 16;
constexpr std::uint16_t kEdnsPayloadSize = 1232;

// Both readers assume the caller has checked bounds, as readHeader and walk do before each call.
std::uint16_t read16(std::span<const std::uint8_t> m, std::size_t at) { return std::uint16_t((m[at] << 8) | m[at + 1]); }

std::uint32_t read32(std::span<const std::uint8_t> m, std::size_t at) {
    return (std::uint32_t(m[at]) << 24) | (std::uint32_t(m[at + 1]) << 16) | (std::uint32_t(m[at + 2]) << 8) | m[at + 3];
}

void put16(std::vector<std::uint8_t> &out, std::uint16_t value) {
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

void appendLabelText(std::string &text, std::span<const std::uint8_t> label) {
    if (!text.empty()) text.push_back('.');
    for (std::uint8_t c : label) {
        if (c == '.' || c == '\\' || c < 0x21 || c > 0x7e) {
            // Bytes that are unsafe in text become a backslash and three decimal digits; for
            // example, a space becomes "\032" and a dot inside a label "\046".
            const char escaped[5] = {'\\', char('0' + c / 100), char('0' + c / 10 % 10), char('0' + c % 10), 0};
            text += escaped;
        } else {
            // Other characters are lower-cased, so names compare without regard to case across
            // questions, CNAMEs and cache keys.
            text.push_back(char(std::tolower(c)));
        }
    }
}

// Reads the name at `offset`, following compression pointers, and moves `offset` past
// the name as it sits there. Pointers must point back to an earlier name and the name
// stays within 255 bytes, which together end every loop.
bool readName(std::span<const std::uint8_t> m, std::size_t &offset, std::string *text, std::vector<std::uint8_t> *wire) {
    std::size_t pos = offset;
    std::optional<std::size_t> end;
    std::size_t wireLength = 0;
    int jumps = 0;
    if (text) text->clear();
    while (true) {
        if (pos >= m.size()) return false;
        const std::uint8_t length = m[pos];
        // The top two bits set mark a pointer. Its 14-bit target must be after the header and
        // strictly before this pointer, so each jump moves backwards and decoding has to end.
        if ((length & 0xc0) == 0xc0) {
            if (pos + 1 >= m.size()) return false;
            const std::size_t target = (std::size_t(length & 0x3f) << 8) | m[pos + 1];
            if (target >= pos || target < kHeaderSize || ++jumps > kMaxJumps) return false;
            // Only the first pointer fixes where the name ends in the message; the bytes at later
            // targets belong to other names.
            if (!end) end = pos + 2;
            pos = target;
            continue;
        }
        if ((length & 0xc0) != 0) return false;  // the reserved label types
        // The length counts the uncompressed name, so pointers cannot build names beyond 255
        // bytes. For example, "a.b" costs 2 + 2 + 1 = 5.
        wireLength += std::size_t(length) + 1;
        if (wireLength > kMaxNameWire) return false;
        if (length == 0) {
            if (!end) end = pos + 1;
            break;
        }
        if (pos + 1 + length > m.size()) return false;
        const auto label = m.subspan(pos + 1, length);
        if (text) appendLabelText(*text, label);
        if (wire) {
            wire->push_back(length);
            wire->insert(wire->end(), label.begin(), label.end());
        }
        pos += 1 + std::size_t(length);
    }
    if (wire) wire->push_back(0);
    // `offset` moves only on success; a failure leaves it where it was.
    offset = *end;
    return true;
}

bool readQuestion(std::span<const std::uint8_t> m, std::size_t &offset, Question *question) {
    std::string text;
    std::vector<std::uint8_t> wire;
    if (!readName(m, offset, question ? &text : nullptr, question ? &wire : nullptr)) return false;
    if (offset + 4 > m.size()) return false;
    if (question) {
        question->name = std::move(text);
        question->type = read16(m, offset);
        question->klass = read16(m, offset + 2);
        question->wire = std::move(wire);
        // The stored wire form is the uncompressed name plus the raw type and class, which
        // buildAnswer copies back as the question.
        question->wire.insert(question->wire.end(), m.begin() + std::ptrdiff_t(offset), m.begin() + std::ptrdiff_t(offset + 4));
    }
    offset += 4;
    return true;
}

enum class Section { Answer, Authority, Additional };

struct Record {
    Section section;
    std::string name;
    std::uint16_t type;
    std::uint32_t ttl;
    std::size_t ttlOffset;
    std::size_t data;
    std::uint16_t dataSize;
};

struct Header {
    std::uint16_t id, flags, questions, answers, authorities, additionals;
};

std::optional<Header> readHeader(std::span<const std::uint8_t> m) {
    if (m.size() < kHeaderSize) return std::nullopt;
    return Header{read16(m, 0), read16(m, 2), read16(m, 4), read16(m, 6), read16(m, 8), read16(m, 10)};
}

// Reads every question and record of a message to its end; `visit` sees each record.
template <typename Visit>
bool walk(std::span<const std::uint8_t> m, const Header &header, Question *firstQuestion, Visit &&visit) {
    std::size_t offset = kHeaderSize;
    for (int i = 0; i < header.questions; ++i) {
        // Only the first question is kept; any others are checked for shape and skipped.
        if (!readQuestion(m, offset, i == 0 ? firstQuestion : nullptr)) return false;
    }
    const int counts[3] = {header.answers, header.authorities, header.additionals};
    for (int section = 0; section < 3; ++section) {
        for (int i = 0; i < counts[section]; ++i) {
            Record record{Section(section), {}, 0, 0, 0, 0, 0};
            if (!readName(m, offset, &record.name, nullptr) || offset + 10 > m.size()) return false;
            record.type = read16(m, offset);
            // Each record has its name, then type (2), class (2), TTL (4) and data length (2),
            // which is 10 fixed bytes; the TTL sits 4 bytes in.
            record.ttlOffset = offset + 4;
            record.ttl = read32(m, offset + 4);
            record.dataSize = read16(m, offset + 8);
            record.data = offset + 10;
            if (record.data + record.dataSize > m.size()) return false;
            offset = record.data + record.dataSize;
            // A false answer from `visit` makes the whole walk fail.
            if (!visit(record)) return false;
        }
    }
    return true;
}

// A name that fills the record's data exactly.
bool readDataName(std::span<const std::uint8_t> m, const Record &record, std::size_t &offset, std::string &name) {
    // The span ends at the record's data, so the name cannot run past its record, while pointers
    // may still point to earlier parts of the message.
    return readName(m.first(record.data + record.dataSize), offset, &name, nullptr);
}

// RFC 2181: a TTL with the top bit set counts as 0.
std::uint32_t usableTtl(std::uint32_t ttl) { return ttl > 0x7fffffffu ? 0 : ttl; }

}  // namespace

std::optional<Query> parseQuery(std::span<const std::uint8_t> message) {
    const auto header = readHeader(message);
    // Messages with the response bit set or without a question are not queries.
    if (!header || (header->flags & kResponseBit) || header->questions == 0) return std::nullopt;
    Query query;
    query.id = header->id;
    query.flags = header->flags;
    std::size_t offset = kHeaderSize;
    if (!readQuestion(message, offset, &query.question)) return std::nullopt;
    return query;
}

std::optional<Response> parseResponse(std::span<const std::uint8_t> message) {
    const auto header = readHeader(message);
    if (!header || !(header->flags & kResponseBit)) return std::nullopt;
    Response response;
    response.id = header->id;
    response.flags = header->flags;
    Question question;
    std::vector<std::pair<std::string, std::string>> cnames;  // owner, target
    std::vector<std::pair<std::string, asio::ip::address>> addresses;
    std::optional<std::uint32_t> answerTtl, negativeTtl;
    const bool ok = walk(message, *header, &question, [&](const Record &record) {
        if (record.type == kTypeOpt) return true;  // its TTL field holds flags, not a time
        if (record.section == Section::Answer) {
            // The answer TTL is the smallest usable TTL over all answer records, of any type.
            answerTtl = std::min(answerTtl.value_or(0xffffffffu), usableTtl(record.ttl));
            if (record.type == kTypeA || record.type == kTypeAaaa) {
                // A or AAAA data of the wrong size makes the whole response unparsable.
                if (record.dataSize != (record.type == kTypeA ? 4 : 16)) return false;
                if (record.type == kTypeA) {
                    asio::ip::address_v4::bytes_type bytes;
                    std::copy_n(message.begin() + std::ptrdiff_t(record.data), 4, bytes.begin());
                    addresses.emplace_back(record.name, asio::ip::address_v4(bytes));
                } else {
                    asio::ip::address_v6::bytes_type bytes;
                    std::copy_n(message.begin() + std::ptrdiff_t(record.data), 16, bytes.begin());
                    addresses.emplace_back(record.name, asio::ip::address_v6(bytes));
                }
            } else if (record.type == kTypeCname) {
                std::size_t offset = record.data;
                std::string target;
                // The CNAME target has to fill the record data exactly, with no trailing bytes.
                if (!readDataName(message, record, offset, target) || offset != record.data + record.dataSize) return false;
                cnames.emplace_back(record.name, std::move(target));
            }
        } else if (record.section == Section::Authority && record.type == kTypeSoa) {
            std::size_t offset = record.data;
            std::string ignored;
            // The SOA data is the master name, the mailbox name and five 32-bit fields, 20 bytes
            // in all; the last field, MINIMUM, sits 16 bytes in.
            if (!readDataName(message, record, offset, ignored) || !readDataName(message, record, offset, ignored)) return false;
            if (offset + 20 != record.data + record.dataSize) return false;
            const std::uint32_t minimum = std::min(usableTtl(record.ttl), usableTtl(read32(message, offset + 16)));
            // The negative TTL is the smaller of the SOA record's own TTL and its MINIMUM, and
            // never more than kMaxNegativeTtl.
            negativeTtl = std::min(negativeTtl.value_or(kMaxNegativeTtl), minimum);
        }
        return true;
    });
    if (!ok) return std::nullopt;
    if (header->questions > 0) response.question = std::move(question);
    // The negative TTL counts only when no answer record gave a TTL.
    response.ttl = answerTtl ? answerTtl : negativeTtl;
    if (!response.question) return response;

    std::set<std::string> chain = {response.question->name};
    std::string current = response.question->name;
    // Follows CNAMEs from the question name for at most kMaxCnameHops, stopping at a name already
    // seen so that loops end.
    for (int hop = 0; hop < kMaxCnameHops; ++hop) {
        const auto next = std::find_if(cnames.begin(), cnames.end(), [&](const auto &cname) { return cname.first == current; });
        if (next == cnames.end() || !chain.insert(next->second).second) break;
        current = next->second;
    }
    for (const auto &[owner, address] : addresses) {
        if (chain.count(owner)) response.addresses.push_back(address);
    }
    return response;
}

std::vector<std::uint8_t> buildAnswer(const Query &query, Rcode rcode) {
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + query.question.wire.size());
    put16(out, query.id);
    // The opcode, recursion-desired and checking-disabled bits are copied from the query; the
    // rcode fills the low bits.
    const std::uint16_t kept = query.flags & (kOpcodeBits | kRecursionDesired | kCheckingDisabled);
    put16(out, std::uint16_t(kResponseBit | kept | kRecursionAvailable | std::uint16_t(rcode)));
    // The answer has one question and no records.
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), query.question.wire.begin(), query.question.wire.end());
    return out;
}

std::vector<std::uint8_t> buildQuery(std::string_view name, std::uint16_t type) {
    // One trailing dot is dropped. A second one, an empty label as in "a..b", or a label over 63
    // bytes throws. "example.com" encodes to 13 bytes.
    if (name.ends_with('.')) name.remove_suffix(1);
    std::vector<std::uint8_t> encoded;
    while (!name.empty()) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63) throw std::invalid_argument("invalid DNS name");
        encoded.push_back(std::uint8_t(label.size()));
        encoded.insert(encoded.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
        if (dot != std::string_view::npos && name.empty()) throw std::invalid_argument("invalid DNS name");
    }
    encoded.push_back(0);
    if (encoded.size() > kMaxNameWire) throw std::invalid_argument("DNS name too long");

    std::random_device random;
    std::vector<std::uint8_t> out;
    // The ID is random, so callers match the reply with idOf.
    put16(out, std::uint16_t(random()));
    put16(out, kRecursionDesired);
    put16(out, 1);  // one question
    put16(out, 0);
    put16(out, 0);
    // The additional count is 1 for the OPT record added after the question.
    put16(out, 1);  // the EDNS0 record
    out.insert(out.end(), encoded.begin(), encoded.end());
    put16(out, type);
    put16(out, kClassIn);
    out.push_back(0);  // root owner
    put16(out, kTypeOpt);
    // In an OPT record the class field carries the UDP payload size the sender accepts.
    put16(out, kEdnsPayloadSize);
    // Four zero bytes fill the TTL field (extended rcode, version and flags) and two give a data
    // length of 0.
    out.insert(out.end(), {0, 0, 0, 0, 0, 0});  // extended rcode and flags, no options
    return out;
}

std::uint16_t idOf(std::span<const std::uint8_t> message) { return message.size() < 2 ? 0 : read16(message, 0); }

void setId(std::vector<std::uint8_t> &message, std::uint16_t id) {
    // Messages shorter than two bytes are left unchanged.
    if (message.size() < 2) return;
    message[0] = std::uint8_t(id >> 8);
    message[1] = std::uint8_t(id);
}

bool rewriteTtls(std::vector<std::uint8_t> &message, const std::function<std::uint32_t(std::uint32_t)> &change) {
    const auto header = readHeader(message);
    if (!header) return false;
    std::vector<std::pair<std::size_t, std::uint32_t>> updates;
    // Every new TTL is gathered before any is written, so a message that fails the walk is left
    // untouched.
    const bool ok = walk(message, *header, nullptr, [&](const Record &record) {
        // OPT records are skipped because their TTL field holds flags.
        if (record.type != kTypeOpt) updates.emplace_back(record.ttlOffset, change(record.ttl));
        return true;
    });
    if (!ok) return false;
    for (const auto &[offset, ttl] : updates) {
        message[offset] = std::uint8_t(ttl >> 24);
        message[offset + 1] = std::uint8_t(ttl >> 16);
        message[offset + 2] = std::uint8_t(ttl >> 8);
        message[offset + 3] = std::uint8_t(ttl);
    }
    return true;
}

namespace {

// Each name has one number; typeName and typeFromName both search this table in order.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 22> kTypeNames = {{
    {"A", 1},       {"NS", 2},      {"CNAME", 5},  {"SOA", 6},     {"PTR", 12},   {"HINFO", 13},
    {"MX", 15},     {"TXT", 16},    {"AAAA", 28},  {"SRV", 33},    {"NAPTR", 35}, {"DS", 43},
    {"RRSIG", 46},  {"NSEC", 47},   {"DNSKEY", 48}, {"NSEC3", 50}, {"SVCB", 64},  {"HTTPS", 65},
    {"SPF", 99},    {"AXFR", 252},  {"ANY", 255},  {"CAA", 257},
}};

}  // namespace

std::optional<std::uint16_t> typeFromName(std::string_view name) {
    for (const auto &[text, type] : kTypeNames) {
        if (std::equal(text.begin(), text.end(), name.begin(), name.end(),
                       [](char a, char b) { return a == std::toupper(static_cast<unsigned char>(b)); })) {
            return type;
        }
    }
    return std::nullopt;
}

std::string typeName(std::uint16_t type) {
    for (const auto &[text, value] : kTypeNames) {
        if (value == type) return std::string(text);
    }
    // Types not in the table are written as their decimal number.
    return std::to_string(type);
}

}  // namespace nimbra::ostrel::dns
