/*
 * Reads and writes binary rule-set files made of a three-byte magic, one version byte and a
 * zlib-compressed payload that holds a rule count followed by each rule. Decoding inflates the
 * payload under a size cap and walks it with a Reader. A rule is a type byte: a default rule is a
 * run of tagged items closed by kFinal and an invert flag, and a logical rule nests further rules
 * up to kMaxRuleDepth. Encoding mirrors this with a Writer, writing only non-empty items in a
 * fixed order and then compressing. Domains and suffixes travel together as one sorted set of
 * reversed, marked keys in a succinct trie, and each key is validated on reading so that a decoded
 * file encodes back to the same rule.
 */
#include "srs/codec.h"

#include "binary_io.h"
#include "succinct_set.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace nimbra::srs {
namespace {

using detail::Reader;
using detail::Writer;

// Every file opens with these three bytes and then one version byte; decode checks both before it
// touches the compressed payload.
constexpr std::uint8_t kMagic[3] = {'S', 'R', 'S'};

// Tag byte that opens each item inside a default rule. The values are fixed by the file format, so
// renumbering them would make existing files unreadable. kAdGuardDomain is recognised only so it
// can be rejected, and kFinal ends a rule's item list.
enum Item : std::uint8_t {
    kQueryType = 0,
    kNetwork = 1,
    kDomain = 2,
    kDomainKeyword = 3,
    kDomainRegex = 4,
    kSourceIpCidr = 5,
    kIpCidr = 6,
    kSourcePort = 7,
    kSourcePortRange = 8,
    kPort = 9,
    kPortRange = 10,
    kProcessName = 11,
    kProcessPath = 12,
    kPackageName = 13,
    kWifiSsid = 14,
    kWifiBssid = 15,
    kAdGuardDomain = 16,
    kProcessPathRegex = 17,
    kNetworkType = 18,
    kNetworkIsExpensive = 19,
    kNetworkIsConstrained = 20,
    kFinal = 0xFF,
};

// Markers that lead a stored domain key (before the key is reversed): a legacy prefix
// key "\r.a.com" matches the subdomains of a.com; a root key "\na.com" matches a.com and
// its subdomains.
constexpr char kPrefixLabel = '\r';
// After reversal the marker becomes the last byte of the key, so "\na.com" is stored as "moc.a\n"
// and shares its trie path with the exact key "moc.a".
constexpr char kRootLabel = '\n';

// ---- payload compression -----------------------------------------------------------

std::vector<std::uint8_t> inflatePayload(std::span<const std::uint8_t> compressed) {
    // Zero-initialising the stream leaves the allocator fields null, so zlib uses its default
    // allocator.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw FormatError("srs: cannot initialise zlib");
    std::vector<std::uint8_t> out;
    zs.next_in = const_cast<Bytef *>(compressed.data());
    zs.avail_in = uInt(compressed.size());  // files are far below 4 GiB; checked by the caller
    int rc = Z_OK;
    // Output is inflated one 64 KiB chunk at a time, so the size cap can be checked before the
    // vector grows.
    std::uint8_t chunk[64 * 1024];
    // Each pass offers the whole chunk as output space again; the loop ends only when zlib reports
    // the end of the stream.
    while (rc != Z_STREAM_END) {
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        // Every error path calls inflateEnd before it throws, so zlib's internal state is freed.
        // The message uses zlib's own text when it has one, and otherwise reports a Z_BUF_ERROR
        // (no progress possible) as truncation.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            const std::string detail = zs.msg != nullptr ? zs.msg : (rc == Z_BUF_ERROR ? "truncated" : "error");
            inflateEnd(&zs);
            throw FormatError("srs: broken zlib stream (" + detail + ")");
        }
        const std::size_t produced = sizeof chunk - zs.avail_out;
        // The cap is checked before appending, so a stream that would pass kMaxPayloadBytes by
        // even one byte throws. This bounds memory when the input is highly compressible.
        if (out.size() + produced > kMaxPayloadBytes) {
            inflateEnd(&zs);
            throw FormatError("srs: payload larger than " + std::to_string(kMaxPayloadBytes) + " bytes");
        }
        out.insert(out.end(), chunk, chunk + produced);
        // All input is used up, this pass produced nothing and there is still no end marker: the
        // stream was cut short, so this reports truncation.
        if (rc == Z_OK && produced == 0 && zs.avail_in == 0) {
            inflateEnd(&zs);
            throw FormatError("srs: truncated zlib stream");
        }
    }
    // Bytes left over after Z_STREAM_END do not belong to the stream; rejecting them keeps each
    // file to exactly one payload.
    const bool trailing = zs.avail_in != 0;
    inflateEnd(&zs);
    if (trailing) throw FormatError("srs: data after the end of the zlib stream");
    return out;
}

// compressBound gives the worst-case output size, so a single compress2 call fits, and out is then
// shrunk to the real size. A failure throws runtime_error rather than FormatError because the
// input here is not a file.
std::vector<std::uint8_t> deflatePayload(const std::vector<std::uint8_t> &payload) {
    uLongf size = compressBound(uLong(payload.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, payload.data(), uLong(payload.size()), Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("srs: zlib compression failed");
    }
    out.resize(size);
    return out;
}

// ---- domain keys ---------------------------------------------------------------------

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3
    // and 11110xxx gives 4. Any other lead, such as a stray continuation byte, counts as 1. For
    // example, 0xC3 >> 5 == 0x6 gives 2.
    const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence that runs past the end, or that has a following byte outside 10xxxxxx, falls back
    // to 1. Callers then treat the lead as a lone byte, and nameProblem relies on this to spot
    // invalid UTF-8.
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

// Keys are stored reversed character by character (not byte by byte), so multi-byte
// characters keep their byte order and reversing twice gives the name back.
std::string reverseName(std::string_view s) {
    std::string out(s.size(), '\0');
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8SequenceLength(s, i);
        // Each character's n bytes are copied to the mirrored offset. For "aé" (61 C3 A9), 'a' at
        // 0 goes to 3-0-1=2 and é at 1 goes to 3-1-2=0, which gives C3 A9 61.
        std::memcpy(out.data() + (s.size() - i - n), s.data() + i, n);
        i += n;
    }
    return out;
}

// What a stored name must be for the file to read back as the same rule: the trie's
// suffix markers are '\r' and '\n', a leading dot is how a suffix says "subdomains only",
// and keys are reversed per UTF-8 character. So no control characters, no empty label
// (a leading dot or two dots in a row would fold into a different suffix), and valid
// UTF-8 (a stray byte reverses into a different sequence). Host names never hold any.
const char *nameProblem(std::string_view name) {
    if (name.empty()) return "empty name";
    // Bytes below 0x20 and 0x7F are rejected; this rules out the '\r' and '\n' markers in
    // particular.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        return "control character in a name";
    }
    if (name.front() == '.' || name.find("..") != std::string_view::npos) return "empty label in a name";
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = utf8SequenceLength(name, i);
        // A fallback length of 1 on a byte of 0x80 or above means a malformed or lone non-ASCII
        // byte.
        if (n == 1 && static_cast<unsigned char>(name[i]) >= 0x80) return "invalid UTF-8 in a name";
        i += n;
    }
    // nullptr means the name is acceptable; callers treat any non-null result as error text.
    return nullptr;
}

// A suffix may lead with one dot (subdomains only); the rest is a name.
const char *suffixProblem(std::string_view suffix) {
    // Only one dot is stripped, so "..a.com" leaves ".a.com", which nameProblem rejects as an
    // empty label. An empty suffix or "." becomes "" and fails as an empty name.
    if (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
    return nameProblem(suffix);
}

// Every suffix and domain is validated before any key is built, so a bad entry throws
// invalid_argument before the domain item's trie is written.
std::vector<std::string> domainKeys(const DefaultRule &rule, std::uint8_t version) {
    for (const auto &suffix : rule.domainSuffix) {
        if (const char *problem = suffixProblem(suffix)) throw std::invalid_argument(std::string("srs: ") + problem + " (domain suffix)");
    }
    for (const auto &domain : rule.domain) {
        if (const char *problem = nameProblem(domain)) throw std::invalid_argument(std::string("srs: ") + problem + " (domain)");
    }
    // The std::set removes duplicates and sorts keys bytewise. writeSuccinctSet depends on that
    // order: a key that ends at a node must come first in its range.
    std::set<std::string> keys;
    for (const auto &suffix : rule.domainSuffix) {
        // front() is defined here because suffixProblem has already rejected empty suffixes.
        if (suffix.front() == '.') {
            // ".a.com" becomes the prefix key "\r.a.com", which is stored reversed as "moc.a.\r".
            keys.insert(reverseName(kPrefixLabel + suffix));
        } else if (version == kVersion1) {
            keys.insert(reverseName(suffix));
            keys.insert(reverseName(std::string(1, kPrefixLabel) + "." + suffix));
        } else {
            // Later versions write a single root key such as "\na.com", which covers the name and
            // its subdomains.
            keys.insert(reverseName(kRootLabel + suffix));
        }
    }
    for (const auto &domain : rule.domain) {
        // An exact domain is stored as its plain reversed name, with no marker.
        keys.insert(reverseName(domain));
    }
    return {keys.begin(), keys.end()};
}

// Keys are split by their leading marker into exact names, root suffixes and prefix
// (subdomain-only) suffixes, then merged into whatever the rule already holds from earlier domain
// items.
void readDomainItem(Reader &in, DefaultRule &rule) {
    std::set<std::string> exact;
    std::set<std::string> suffixes;
    std::vector<std::string> prefixes;
    for (const auto &key : detail::readSuccinctSet(in)) {
        std::string name = reverseName(key);
        // Keys are never empty because readSuccinctSet rejects a leaf at the trie root, so front()
        // is defined.
        const bool prefix = name.front() == kPrefixLabel;
        const bool root = name.front() == kRootLabel;
        const std::string_view body = prefix || root ? std::string_view(name).substr(1) : std::string_view(name);
        // A prefix key always reads ".name" (subdomains only); a root or exact key is a name.
        if (prefix && (body.empty() || body.front() != '.')) in.fail("subdomain key without its leading dot", "domain item");
        // A prefix body leads with its dot, so it is checked as a suffix; root and exact bodies
        // must be plain names.
        if (const char *problem = prefix ? suffixProblem(body) : nameProblem(body)) in.fail(problem, "domain item");
        if (prefix) {
            // Prefixes are resolved after the loop, because pairing one with its exact twin needs
            // the complete set of exact names.
            prefixes.emplace_back(body);
        } else if (root) {
            suffixes.emplace(body);
        } else {
            exact.insert(std::move(name));
        }
    }
    // Version 1 spells a suffix "a.com" as the name a.com plus the prefix ".a.com".
    for (auto &prefix : prefixes) {
        // A prefix ".a.com" whose exact twin "a.com" is also present is the version 1 spelling of
        // the suffix "a.com". The exact entry moves into suffixes, and a lone prefix stays as
        // ".a.com", meaning subdomains only.
        if (prefix.size() > 1 && prefix.front() == '.') {
            if (auto it = exact.find(prefix.substr(1)); it != exact.end()) {
                // The name is copied into suffixes before erase, because erase invalidates the
                // iterator.
                suffixes.insert(*it);
                exact.erase(it);
                continue;
            }
        }
        suffixes.insert(std::move(prefix));
    }
    // The rule's existing entries are unioned with the new ones and written back sorted and
    // without duplicates.
    auto merge = [](std::vector<std::string> &into, std::set<std::string> &from) {
        from.insert(into.begin(), into.end());
        into.assign(from.begin(), from.end());
    };
    merge(rule.domain, exact);
    merge(rule.domainSuffix, suffixes);
}

// ---- other items -------------------------------------------------------------------

void readStrings(Reader &in, std::vector<std::string> &into, const char *what) {
    const std::size_t n = in.uvarintCount(1, what);
    // Entries are appended rather than replaced, so an item that appears more than once adds up.
    into.reserve(into.size() + n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t length = in.uvarintCount(1, what);
        const auto bytes = in.take(length, what);
        into.emplace_back(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
}

void writeStrings(Writer &out, std::uint8_t item, const std::vector<std::string> &values) {
    // An empty list writes nothing, not even its tag; the reader leaves a missing item empty, so
    // both sides agree.
    if (values.empty()) return;
    out.byte(item);
    // The layout is the tag, a count, and then each string as a length followed by raw bytes,
    // which is the shape readStrings consumes.
    out.uvarint(values.size());
    for (const auto &v : values) {
        out.uvarint(v.size());
        out.bytes(v.data(), v.size());
    }
}

void readU16s(Reader &in, std::vector<std::uint16_t> &into, const char *what) {
    const std::size_t n = in.uvarintCount(2, what);
    // Each value is two bytes, big-endian.
    for (std::size_t i = 0; i < n; ++i) into.push_back(in.u16be(what));
}

void writeU16s(Writer &out, std::uint8_t item, const std::vector<std::uint16_t> &values) {
    if (values.empty()) return;
    out.byte(item);
    out.uvarint(values.size());
    for (auto v : values) out.u16be(v);
}

void readIpSet(Reader &in, std::vector<IpRange> &into, const char *what) {
    // An address set carries its own version byte, and only 1 is known.
    if (const auto version = in.byte(what); version != 1) in.fail("unknown address set version " + std::to_string(version), what);
    // This count is a fixed eight-byte big-endian number, unlike the uvarint counts used by other
    // items.
    const std::size_t n = in.count(in.u64be(what), 2, what);
    auto address = [&] {
        const std::size_t length = in.uvarintCount(1, what);
        // Only 4-byte (IPv4) and 16-byte (IPv6) addresses are accepted, and both ends of a range
        // must have the same length.
        if (length != 4 && length != 16) in.fail("address of " + std::to_string(length) + " bytes", what);
        const auto bytes = in.take(length, what);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    for (std::size_t i = 0; i < n; ++i) {
        IpRange range;
        range.from = address();
        range.to = address();
        if (range.from.size() != range.to.size()) in.fail("range mixes IPv4 and IPv6", what);
        into.push_back(std::move(range));
    }
}

void writeIpSet(Writer &out, std::uint8_t item, const std::vector<IpRange> &ranges) {
    if (ranges.empty()) return;
    out.byte(item);
    // The set version and the eight-byte count match exactly what readIpSet expects.
    out.byte(1);
    out.u64be(ranges.size());
    for (const auto &range : ranges) {
        // A malformed range throws invalid_argument, and the encode as a whole fails.
        if ((range.from.size() != 4 && range.from.size() != 16) || range.from.size() != range.to.size()) {
            throw std::invalid_argument("srs: an address range needs two addresses of 4 or 16 bytes");
        }
        for (const auto *address : {&range.from, &range.to}) {
            out.uvarint(address->size());
            out.bytes(address->data(), address->size());
        }
    }
}

// Items a version does not define are damage, not data: a file must encode back.
void requireVersion3(Reader &in, std::uint8_t version, const char *what) {
    if (version < kVersion3) in.fail("item only defined from version 3", what);
}

bool readFlag(Reader &in, const char *what) {
    const auto b = in.byte(what);
    // Only 0 and 1 are accepted, so that writing the bool back reproduces the same byte.
    if (b > 1) in.fail("flag byte " + std::to_string(b), what);
    return b == 1;
}

// ---- rules -------------------------------------------------------------------------

Rule readRule(Reader &in, int depth, std::uint8_t version);

// Items may come in any order and may repeat. The loop reads tags until kFinal, and the invert
// flag after that tag closes the rule.
DefaultRule readDefaultRule(Reader &in, std::uint8_t version) {
    DefaultRule rule;
    for (;;) {
        const std::uint8_t item = in.byte("rule item");
        switch (item) {
        case kQueryType: readU16s(in, rule.queryType, "query_type"); break;
        case kNetwork: readStrings(in, rule.network, "network"); break;
        case kDomain: readDomainItem(in, rule); break;
        case kDomainKeyword: readStrings(in, rule.domainKeyword, "domain_keyword"); break;
        case kDomainRegex: readStrings(in, rule.domainRegex, "domain_regex"); break;
        case kSourceIpCidr: readIpSet(in, rule.sourceIpCidr, "source_ip_cidr"); break;
        case kIpCidr: readIpSet(in, rule.ipCidr, "ip_cidr"); break;
        case kSourcePort: readU16s(in, rule.sourcePort, "source_port"); break;
        case kSourcePortRange: readStrings(in, rule.sourcePortRange, "source_port_range"); break;
        case kPort: readU16s(in, rule.port, "port"); break;
        case kPortRange: readStrings(in, rule.portRange, "port_range"); break;
        case kProcessName: readStrings(in, rule.processName, "process_name"); break;
        case kProcessPath: readStrings(in, rule.processPath, "process_path"); break;
        case kPackageName: readStrings(in, rule.packageName, "package_name"); break;
        case kWifiSsid: readStrings(in, rule.wifiSsid, "wifi_ssid"); break;
        case kWifiBssid: readStrings(in, rule.wifiBssid, "wifi_bssid"); break;
        case kProcessPathRegex: readStrings(in, rule.processPathRegex, "process_path_regex"); break;
        case kNetworkType: {
            requireVersion3(in, version, "network_type");
            // The network_type payload is a length-prefixed byte string, appended to networkType.
            const auto bytes = in.take(in.uvarintCount(1, "network_type"), "network_type");
            rule.networkType.insert(rule.networkType.end(), bytes.begin(), bytes.end());
            break;
        }
        // These flag items carry no payload: their presence alone sets the field to true.
        case kNetworkIsExpensive:
            requireVersion3(in, version, "network_is_expensive");
            rule.networkIsExpensive = true;
            break;
        case kNetworkIsConstrained:
            requireVersion3(in, version, "network_is_constrained");
            rule.networkIsConstrained = true;
            break;
        case kAdGuardDomain: in.fail("adguard_domain items are not supported", "rule item");
        // kFinal is the only way out of the loop; every other path either continues or fails.
        case kFinal: rule.invert = readFlag(in, "rule invert"); return rule;
        default: in.fail("unknown rule item type " + std::to_string(item), "rule item");
        }
    }
}

LogicalRule readLogicalRule(Reader &in, int depth, std::uint8_t version) {
    LogicalRule rule;
    const auto mode = in.byte("logical mode");
    // Only modes 0 and 1 exist, and the byte maps straight onto LogicalMode.
    if (mode > 1) in.fail("unknown logical mode " + std::to_string(mode), "logical rule");
    rule.mode = LogicalMode(mode);
    const std::size_t n = in.uvarintCount(3, "logical rule count");
    // Each child is read with depth + 1, so readRule's depth check limits nesting.
    for (std::size_t i = 0; i < n; ++i) rule.rules.push_back(readRule(in, depth + 1, version));
    // The invert flag comes after all the children.
    rule.invert = readFlag(in, "logical invert");
    return rule;
}

Rule readRule(Reader &in, int depth, std::uint8_t version) {
    // decode starts at depth 0, so a logical rule at depth kMaxRuleDepth can still be read, but
    // any child it has fails here.
    if (depth > kMaxRuleDepth) in.fail("logical rules nested too deeply", "rule");
    const auto type = in.byte("rule type");
    // Type 0 is a default rule and type 1 is a logical rule; anything else fails.
    if (type == 0) return readDefaultRule(in, version);
    if (type == 1) return readLogicalRule(in, depth, version);
    in.fail("unknown rule type " + std::to_string(type), "rule");
}

void writeRule(Writer &out, const Rule &rule, std::uint8_t version);

void writeDefaultRule(Writer &out, const DefaultRule &rule, std::uint8_t version) {
    // Version 3 items are refused for older versions rather than silently dropped, so nothing is
    // lost without an error.
    const bool needsV3 = !rule.networkType.empty() || rule.networkIsExpensive || rule.networkIsConstrained;
    if (needsV3 && version < kVersion3) throw std::invalid_argument("srs: network-type items need version 3");
    // Rule type byte 0 marks a default rule.
    out.byte(0);
    writeU16s(out, kQueryType, rule.queryType);
    writeStrings(out, kNetwork, rule.network);
    // domain and domainSuffix share a single kDomain item holding one trie.
    if (!rule.domain.empty() || !rule.domainSuffix.empty()) {
        out.byte(kDomain);
        detail::writeSuccinctSet(out, domainKeys(rule, version));
    }
    // The reader accepts items in any order, but this fixed order makes the output the same every
    // time for the same rule.
    writeStrings(out, kDomainKeyword, rule.domainKeyword);
    writeStrings(out, kDomainRegex, rule.domainRegex);
    writeIpSet(out, kSourceIpCidr, rule.sourceIpCidr);
    writeIpSet(out, kIpCidr, rule.ipCidr);
    writeU16s(out, kSourcePort, rule.sourcePort);
    writeStrings(out, kSourcePortRange, rule.sourcePortRange);
    writeU16s(out, kPort, rule.port);
    writeStrings(out, kPortRange, rule.portRange);
    writeStrings(out, kProcessName, rule.processName);
    writeStrings(out, kProcessPath, rule.processPath);
    writeStrings(out, kPackageName, rule.packageName);
    writeStrings(out, kWifiSsid, rule.wifiSsid);
    writeStrings(out, kWifiBssid, rule.wifiBssid);
    writeStrings(out, kProcessPathRegex, rule.processPathRegex);
    if (!rule.networkType.empty()) {
        out.byte(kNetworkType);
        out.uvarint(rule.networkType.size());
        out.bytes(rule.networkType.data(), rule.networkType.size());
    }
    // Flags are written as a bare tag, matching the reader.
    if (rule.networkIsExpensive) out.byte(kNetworkIsExpensive);
    if (rule.networkIsConstrained) out.byte(kNetworkIsConstrained);
    out.byte(kFinal);
    out.byte(rule.invert ? 1 : 0);
}

void writeRule(Writer &out, const Rule &rule, std::uint8_t version) {
    // A logical rule is written as type 1, mode, child count, the children recursively and then
    // invert, which is the order readLogicalRule reads.
    if (!rule.isLogical()) return writeDefaultRule(out, rule.asDefault(), version);
    const auto &logical = rule.asLogical();
    out.byte(1);
    out.byte(std::uint8_t(logical.mode));
    out.uvarint(logical.rules.size());
    for (const auto &sub : logical.rules) writeRule(out, sub, version);
    out.byte(logical.invert ? 1 : 0);
}

}  // namespace

RuleSet decode(std::span<const std::uint8_t> bytes) {
    // At least four bytes are needed: the magic plus the version.
    if (bytes.size() < 4 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
        throw FormatError("srs: not a binary rule set (bad magic)");
    }
    const std::uint8_t version = bytes[3];
    if (version < kVersion1 || version > kMaxVersion) {
        throw FormatError("srs: unsupported version " + std::to_string(version));
    }
    // Far above any sane file; keeps the stream length within zlib's 32-bit counters.
    if (bytes.size() > kMaxPayloadBytes) throw FormatError("srs: file too large");
    // The compressed stream starts right after the version byte.
    const auto payload = inflatePayload(bytes.subspan(4));

    Reader in(payload);
    RuleSet set;
    set.version = version;
    // Each top-level rule is read at depth 0 under the file's version, so items newer than that
    // version are rejected.
    const std::size_t n = in.uvarintCount(3, "rule count");
    set.rules.reserve(n);
    for (std::size_t i = 0; i < n; ++i) set.rules.push_back(readRule(in, 0, version));
    // Bytes after the last rule are rejected, so a decoded set describes the entire payload.
    if (!in.atEnd()) in.fail(std::to_string(in.remaining()) + " bytes after the last rule", "payload");
    return set;
}

RuleSet decode(std::string_view bytes) {
    // The characters are reinterpreted as bytes, not copied.
    return decode(std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> encode(const RuleSet &ruleSet, std::uint8_t version) {
    if (version < kVersion1 || version > kMaxVersion) {
        throw std::invalid_argument("srs: cannot write version " + std::to_string(version));
    }
    Writer payload;
    // The uncompressed payload is the rule count followed by each rule, and it is compressed as a
    // whole.
    payload.uvarint(ruleSet.rules.size());
    for (const auto &rule : ruleSet.rules) writeRule(payload, rule, version);

    // The header (magic and version) is stored uncompressed, ahead of the zlib stream.
    std::vector<std::uint8_t> file(std::begin(kMagic), std::end(kMagic));
    file.push_back(version);
    const auto compressed = deflatePayload(payload.buffer());
    file.insert(file.end(), compressed.begin(), compressed.end());
    return file;
}

}  // namespace nimbra::srs
