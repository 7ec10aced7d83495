/*
 * Tests the SRS rule-set library. A file is a four-byte header ("SRS" plus a version byte)
 * followed by a zlib stream. decode turns such a file into a RuleSet, encode writes one back for a
 * chosen version, and Matcher answers whether a host matches. parseList reads the plain-text
 * source lists, and a compile tool turns those lists into files. Published fixture files pin the
 * format: each one is decoded, re-encoded and compared by its inflated payload. Hand-built
 * payloads wrapped by fileWithPayload probe malformed input, which must raise FormatError and
 * nothing else. The tool runs as a child process and is judged by exit code, stderr and the files
 * it writes.
 */
#include "srs/codec.h"
#include "srs/matcher.h"
#include "srs/source_list.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace fs = std::filesystem;
using namespace nimbra::srs;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Without NIMBRA_SOURCE_DIR the path is relative to the working directory, so the fixture tests
// find their data only when ../shared/fixtures exists from there.
fs::path fixtures() {
    const char *root = std::getenv("NIMBRA_SOURCE_DIR");
    return fs::path(root != nullptr ? root : ".") / ".." / "shared" / "fixtures";
}

// A file that cannot be opened yields an empty vector, not an error.
Bytes readBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const fs::path &path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The inflated payload of a file, to compare what two writers produced independently of
// their deflate implementations.
Bytes payloadOf(const Bytes &file) {
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    // inflate starts after the four header bytes; the const_cast only satisfies zlib's non-const
    // next_in.
    zs.next_in = const_cast<Bytef *>(file.data() + 4);
    zs.avail_in = uInt(file.size() - 4);
    Bytes out;
    std::uint8_t chunk[16384];
    int rc = Z_OK;
    // Each pass drains up to 16384 bytes. The loop ends on Z_STREAM_END, or on any other return
    // code, which the EXPECT below then reports.
    while (rc == Z_OK) {
        zs.next_out = chunk;
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

// Wraps any payload, valid or not, in a correct header and a level-9 zlib stream, so decode gets
// past the container checks and reaches the payload parser. For example, an empty payload gives
// 'S','R','S',1 followed by a zlib stream of zero bytes.
Bytes fileWithPayload(const Bytes &payload, std::uint8_t version = 1) {
    uLongf size = compressBound(uLong(payload.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, payload.data(), uLong(payload.size()), 9), Z_OK);
    // compressBound is the worst-case size; shrinking to the size compress2 reports leaves no
    // trailing zeros for decode to treat as data after the stream.
    out.resize(size);
    // The header is added after compression, and payloadOf skips exactly these four bytes.
    out.insert(out.begin(), {'S', 'R', 'S', version});
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The set's version is left at RuleSet's default; only encode's version argument decides the file
// version.
RuleSet setOf(DefaultRule rule) {
    RuleSet set;
    set.rules.emplace_back(std::move(rule));
    return set;
}

DefaultRule suffixRule(std::vector<std::string> suffixes, bool invert = false) {
    DefaultRule rule;
    rule.domainSuffix = std::move(suffixes);
    rule.invert = invert;
    return rule;
}

// Sorted, so check order and SCOPED_TRACE names do not depend on the order the file system lists
// entries in.
std::vector<fs::path> filesIn(const fs::path &dir) {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

namespace nimbra::srs {
// Readable failure output: the domain lists of a rule instead of its bytes.
void PrintTo(const Rule &rule, std::ostream *os) {
    // gtest finds this overload through argument-dependent lookup, which is why it sits in
    // nimbra::srs. Logical rules print only their size, and other conditions are flagged, not
    // listed.
    if (rule.isLogical()) {
        *os << "logical(" << rule.asLogical().rules.size() << " rules)";
        return;
    }
    const DefaultRule &r = rule.asDefault();
    *os << "{domain: " << ::testing::PrintToString(r.domain) << ", suffix: " << ::testing::PrintToString(r.domainSuffix)
        << ", keyword: " << ::testing::PrintToString(r.domainKeyword)
        << ", regex: " << ::testing::PrintToString(r.domainRegex) << (r.invert ? ", inverted" : "")
        << (r.hasOtherConditions() ? ", more conditions" : "") << "}";
}
}  // namespace nimbra::srs

// ---- real files -----------------------------------------------------------------------

// Every published file decodes, holds one plain default rule, matches each of its own
// names, and re-encodes to exactly the payload sing-box wrote: that pins down the trie
// layout, the key order and the item encoding, not just this reader's own view of them.
TEST(SrsRealFiles, DecodeEveryFileAndReencodeToTheSamePayload) {
    const auto files = filesIn(fixtures() / "sing-geosite-rule-set");
    // A changed fixture count fails here first, before the totals at the end are compared.
    ASSERT_EQ(files.size(), 1525u);

    const auto started = std::chrono::steady_clock::now();
    std::size_t domains = 0, suffixes = 0, regexes = 0, keywords = 0;
    for (const auto &path : files) {
        SCOPED_TRACE(path.filename().string());
        const Bytes bytes = readBytes(path);
        RuleSet set;
        // ASSERT stops on a file that fails to decode, since every check after it would run on an
        // empty set.
        ASSERT_NO_THROW(set = decode(bytes));
        EXPECT_EQ(set.version, 1);
        ASSERT_EQ(set.rules.size(), 1u);
        ASSERT_FALSE(set.rules[0].isLogical());
        const DefaultRule &rule = set.rules[0].asDefault();
        EXPECT_FALSE(rule.invert);
        EXPECT_FALSE(rule.hasOtherConditions());
        domains += rule.domain.size();
        suffixes += rule.domainSuffix.size();
        regexes += rule.domainRegex.size();
        keywords += rule.domainKeyword.size();

        // Payloads are compared after inflating because this deflate output need not match the one
        // that wrote the fixture; equal payloads mean equal bytes before compression. The
        // version-2 round trip only has to give back equal rules.
        EXPECT_EQ(payloadOf(encode(set, kVersion1)), payloadOf(bytes));
        const RuleSet v2 = decode(encode(set, kVersion2));
        EXPECT_EQ(v2.rules, set.rules);

        // Each exact name must match itself, and each suffix must match itself and a subdomain of
        // it, so no stored entry is unreachable by the matcher.
        const Matcher matcher(set);
        for (const auto &d : rule.domain) EXPECT_TRUE(matcher.matches(d)) << d;
        for (const auto &s : rule.domainSuffix) {
            EXPECT_TRUE(matcher.matches(s)) << s;
            EXPECT_TRUE(matcher.matches("sub." + s)) << s;
        }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "decoded " << files.size() << " files: " << domains << " domains, " << suffixes << " suffixes, "
              << regexes << " regexes, " << keywords << " keywords (with re-encoding and matching) in " << ms.count()
              << " ms\n";
    // Counted separately with a throw-away script over the same files.
    EXPECT_EQ(domains, 5220u);
    EXPECT_EQ(suffixes, 100250u);
    EXPECT_EQ(regexes, 614u);
    EXPECT_EQ(keywords, 0u);
}

// A single-suffix file: it decodes to one default rule whose only entry is the suffix 0x0.st,
// equal to suffixRule with nothing else set.
TEST(SrsRealFiles, ZeroXZeroIsOneSuffix) {
    const Bytes bytes = readBytes(fixtures() / "sing-geosite-rule-set" / "geosite-0x0.srs");
    ASSERT_EQ(bytes.size(), 42u);
    const RuleSet set = decode(bytes);
    ASSERT_EQ(set.rules.size(), 1u);
    EXPECT_EQ(set.rules[0], Rule(suffixRule({"0x0.st"})));
}

TEST(SrsRealFiles, VersionTwoFilesDecodeLikeVersionOne) {
    // Each version-2 fixture has a version-1 file of the same name. The non-empty suffix check
    // makes the comparison cover suffixes, which the two versions write differently.
    const auto files = filesIn(fixtures() / "sing-geosite-rule-set-v2");
    ASSERT_EQ(files.size(), 5u);
    for (const auto &v2Path : files) {
        SCOPED_TRACE(v2Path.filename().string());
        const RuleSet v2 = decode(readBytes(v2Path));
        const RuleSet v1 = decode(readBytes(fixtures() / "sing-geosite-rule-set" / v2Path.filename()));
        EXPECT_EQ(v2.version, 2);
        EXPECT_EQ(v1.version, 1);
        EXPECT_EQ(v2.rules, v1.rules);
        EXPECT_FALSE(v1.rules.at(0).asDefault().domainSuffix.empty());
    }
}

TEST(SrsRealFiles, TelegramMatchesItsHostsOnly) {
    // Matching ignores case and a trailing dot, as "Telegram.ORG." shows. Suffixes match only at a
    // label boundary, so nott.me does not match t.me, and telegram.org followed by more labels
    // does not match either.
    const Matcher matcher(decode(readBytes(fixtures() / "sing-geosite-rule-set" / "geosite-telegram.srs")));
    EXPECT_TRUE(matcher.matches("t.me"));
    EXPECT_TRUE(matcher.matches("web.telegram.org"));
    EXPECT_TRUE(matcher.matches("Telegram.ORG."));
    EXPECT_FALSE(matcher.matches("example.com"));
    EXPECT_FALSE(matcher.matches("telegram.org.example.com"));
    EXPECT_FALSE(matcher.matches("nott.me"));
}

// ---- encoder --------------------------------------------------------------------------

TEST(SrsCodec, RoundTripKeepsEveryItemInEveryVersion) {
    // The set mixes every item kind, an IPv4 and an IPv6 range, inversion at both levels and a
    // logical rule inside another. It must decode equal field by field, and the dot suffix
    // ".sub.example.net" must stay distinct from plain suffixes.
    for (const std::uint8_t version : {kVersion1, kVersion2, kVersion3}) {
        SCOPED_TRACE(int(version));
        DefaultRule names;
        names.domain = {"a.example", "xn--80ak6aa92e.com"};
        names.domainSuffix = {".sub.example.net", "example.org", "t.me"};
        names.domainKeyword = {"track", "ads"};
        names.domainRegex = {R"(^ad[0-9]+\.)", R"(\.cdn\.example\.com$)"};

        DefaultRule others;
        others.queryType = {1, 28};
        others.network = {"tcp"};
        others.sourceIpCidr = {{{10, 0, 0, 0}, {10, 255, 255, 255}}};
        others.ipCidr = {{{192, 168, 1, 0}, {192, 168, 1, 255}},
                         {Bytes(16, 0x20), Bytes(16, 0x2f)}};
        others.sourcePort = {53};
        others.sourcePortRange = {"1000:2000"};
        others.port = {443, 8443};
        others.portRange = {":100"};
        others.processName = {"curl"};
        others.processPath = {"/usr/bin/curl"};
        others.processPathRegex = {"^/opt/.*"};
        others.packageName = {"org.example"};
        others.wifiSsid = {"home"};
        others.wifiBssid = {"00:11:22:33:44:55"};
        // Only version 3 gets networkType and the two network flags, because encode refuses a
        // network type below version 3.
        if (version >= kVersion3) {
            others.networkType = {1, 3};
            others.networkIsExpensive = true;
            others.networkIsConstrained = true;
        }
        others.invert = true;

        LogicalRule inner{LogicalMode::Or, {suffixRule({"x.com"}), suffixRule({"y.com"}, true)}, true};
        LogicalRule outer{LogicalMode::And, {Rule(inner), Rule(names)}, false};

        RuleSet set;
        set.version = version;
        set.rules = {Rule(names), Rule(others), Rule(outer)};
        EXPECT_EQ(decode(encode(set, version)), set);
    }
}

// The one thing the format cannot tell apart: the name a.com next to the dot suffix
// ".a.com" is stored like the suffix "a.com" of version 1, and read back as that (as
// sing-box does). Both match the same hosts.
TEST(SrsCodec, ANameBesideItsDotSuffixReadsAsOneSuffix) {
    DefaultRule rule;
    rule.domain = {"a.com"};
    rule.domainSuffix = {".a.com"};
    // The reference matcher is built from the unencoded rule, so the loop checks that folding
    // keeps the matched hosts the same. a.com and b.a.com match, while ba.com and com do not, both
    // before and after.
    const Matcher original(setOf(rule));
    for (const std::uint8_t version : {kVersion1, kVersion2}) {
        const RuleSet decoded = decode(encode(setOf(rule), version));
        EXPECT_EQ(decoded.rules.at(0), Rule(suffixRule({"a.com"}))) << int(version);
        for (const char *host : {"a.com", "b.a.com", "ba.com", "com"}) {
            EXPECT_EQ(Matcher(decoded).matches(host), original.matches(host)) << host;
        }
    }
}

// Version 2 spells a suffix once, behind the "\n" root marker. Derived by hand from the
// trie layout: one chain of seven labels, the last node a leaf.
TEST(SrsCodec, VersionTwoWritesTheRootMarker) {
    // Grouped as the trie is stored: rule count 1 and default rule; domain item type and reserved
    // byte; leaf bitmap and node bitmap, each a word count followed by 8-byte words; label count 7
    // and the labels, the suffix reversed with the "\n" marker last; then the final item, not
    // inverted.
    const Bytes expected = cat({{0x01, 0x00, 0x02, 0x00},
                                {0x01, 0, 0, 0, 0, 0, 0, 0, 0x80},
                                {0x01, 0, 0, 0, 0, 0, 0, 0x6a, 0xaa},
                                {0x07},
                                str("ts.0x0\n"),
                                {0xff, 0x00}});
    const Bytes file = encode(setOf(suffixRule({"0x0.st"})), kVersion2);
    EXPECT_EQ(payloadOf(file), expected);

    // The hand-written payload is decoded too, not only the encoder's own output, so encoder and
    // decoder cannot agree on a shared mistake unnoticed.
    const RuleSet decoded = decode(fileWithPayload(expected, 2));
    EXPECT_EQ(decoded.rules.at(0), Rule(suffixRule({"0x0.st"})));
    const Matcher matcher(decoded);
    EXPECT_TRUE(matcher.matches("0x0.st"));
    EXPECT_TRUE(matcher.matches("a.0x0.st"));
    EXPECT_FALSE(matcher.matches("a0x0.st"));
}

TEST(SrsCodec, EncodingIsDeterministicAndRefusesWhatTheFormatCannotHold) {
    // Order and duplicates do not reach the file: repeated, unsorted entries encode to the same
    // bytes as their sorted, de-duplicated form.
    DefaultRule messy = suffixRule({"b.com", "a.com", "b.com"});
    messy.domain = {"z.org", "z.org"};
    DefaultRule tidy = suffixRule({"a.com", "b.com"});
    tidy.domain = {"z.org"};
    EXPECT_EQ(encode(setOf(messy), kVersion1), encode(setOf(tidy), kVersion1));

    DefaultRule networkType;
    networkType.networkType = {1};
    DefaultRule badAddress;
    badAddress.ipCidr = {{{1, 2, 3}, {1, 2, 3}}};
    DefaultRule mixedAddress;
    mixedAddress.ipCidr = {{{1, 2, 3, 4}, Bytes(16, 0)}};
    DefaultRule emptyDomain;
    emptyDomain.domain = {""};
    DefaultRule dotDomain;
    dotDomain.domain = {".a.com"};
    // Each row must throw std::invalid_argument before writing. The rows cover versions 0 and 4,
    // empty names, a network type below version 3, a three-byte address, and a range from IPv4 to
    // IPv6. They also cover the "\r" marker and other control characters, empty labels, and a
    // leading dot on an exact name, while one leading dot on a suffix is allowed. A name that is
    // not valid UTF-8 is refused as well.
    const struct {
        const char *name;
        DefaultRule rule;
        std::uint8_t version;
    } cases[] = {
        {"version 0", tidy, 0},
        {"version 4", tidy, 4},
        {"empty suffix", suffixRule({""}), 1},
        {"empty domain", emptyDomain, 2},
        {"network type below version 3", networkType, 2},
        {"three-byte address", badAddress, 1},
        {"IPv4 to IPv6 range", mixedAddress, 1},
        {"suffix marker inside a name", suffixRule({"a\rb.com"}), 1},
        {"control character in a name", suffixRule({"a\x01.com"}), 2},
        {"empty label in a suffix", suffixRule({"a..com"}), 2},
        {"two leading dots", suffixRule({"..a.com"}), 1},
        {"name with a leading dot", dotDomain, 1},
        {"invalid UTF-8", suffixRule({"\xa9\xc3.com"}), 2},
    };
    for (const auto &c : cases) {
        EXPECT_THROW(encode(setOf(c.rule), c.version), std::invalid_argument) << c.name;
    }
}

// ---- hostile input --------------------------------------------------------------------

TEST(SrsDecode, RejectsMalformedInput) {
    const Bytes telegram = readBytes(fixtures() / "sing-geosite-rule-set" / "geosite-telegram.srs");
    // Copies the real file with one byte replaced, so each such row damages exactly one spot of
    // otherwise valid input.
    auto withByte = [&](std::size_t index, std::uint8_t value) {
        Bytes b = telegram;
        b.at(index) = value;
        return b;
    };
    const Bytes rule = {0x01, 0x00};                 // one rule, default
    const Bytes end = {0xff, 0x00};                  // final item, not inverted
    const Bytes hugeVarint = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40};  // 2^62
    const Bytes trieHead = {0x02, 0x00};             // domain item, reserved byte
    const Bytes noLeaves = {0x00};
    const Bytes onlyRoot = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x01};  // bitmap "1": the root, no children
    Bytes deep;
    // Each triple opens an and-rule holding one sub-rule. The row then adds one default rule and
    // 100 zero invert bytes, which close every level.
    for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0x01, 0x00, 0x01});  // logical, and, one sub-rule

    // The rows run from the outside in. First come header faults, then zlib container faults such
    // as a bad checksum and trailing bytes. Next are counts near 2^62, which must give FormatError
    // and not an allocation failure. After those come unknown and version-gated item types, and
    // trie shapes whose bitmaps and labels disagree. Last is a payload one byte over
    // kMaxPayloadBytes.
    const struct {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"empty file", {}},
        {"short header", str("SR")},
        {"bad magic", cat({str("SRX"), Bytes(telegram.begin() + 3, telegram.end())})},
        {"version 0", withByte(3, 0)},
        {"version 4", withByte(3, 4)},
        {"version 255", withByte(3, 255)},
        {"header only", str("SRS\x01")},
        {"bad zlib header", withByte(4, 0x00)},
        {"corrupted deflate data", withByte(20, telegram[20] ^ 0x55)},
        {"bad checksum", withByte(telegram.size() - 1, telegram.back() ^ 0x01)},
        {"data after the zlib stream", cat({telegram, {0x00}})},
        {"empty payload", fileWithPayload({})},
        {"absurd rule count", fileWithPayload(cat({hugeVarint, {0x00, 0xff, 0x00}}))},
        {"varint of eleven bytes", fileWithPayload(cat({Bytes(11, 0xff), {0x00}}))},
        {"varint above 64 bits", fileWithPayload({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02})},
        {"unknown rule type", fileWithPayload({0x01, 0x02, 0xff, 0x00})},
        {"unknown item type", fileWithPayload(cat({rule, {0x7f}, end}))},
        {"adguard item", fileWithPayload(cat({rule, {0x10, 0x00}, end}))},
        {"network type in a version 1 file", fileWithPayload(cat({rule, {0x12, 0x01, 0x01}, end}))},
        {"network flag in a version 1 file", fileWithPayload(cat({rule, {0x13}, end}))},
        {"rule without final item", fileWithPayload(cat({rule, {0x03, 0x00}}))},
        {"invert byte 2", fileWithPayload(cat({rule, {0xff, 0x02}}))},
        {"bytes after the last rule", fileWithPayload(cat({rule, end, {0x00}}))},
        {"logical mode 2", fileWithPayload({0x01, 0x01, 0x02, 0x00, 0x00})},
        {"absurd logical count", fileWithPayload(cat({{0x01, 0x01, 0x00}, hugeVarint, {0x00}}))},
        {"logical rules nested 100 deep", fileWithPayload(cat({{0x01}, deep, {0x00, 0xff, 0x00}, Bytes(100, 0x00)}))},
        {"absurd string count", fileWithPayload(cat({rule, {0x03}, hugeVarint, end}))},
        {"string longer than the data", fileWithPayload(cat({rule, {0x04, 0x01, 0xe8, 0x07, 'a'}, end}))},
        {"absurd port count", fileWithPayload(cat({rule, {0x09}, hugeVarint, end}))},
        {"address set version 2", fileWithPayload(cat({rule, {0x06, 0x02}, Bytes(8, 0), end}))},
        {"absurd address count", fileWithPayload(cat({rule, {0x06, 0x01, 0x40, 0, 0, 0, 0, 0, 0, 0}, end}))},
        {"five-byte address", fileWithPayload(cat({rule, {0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 5, 1, 2, 3, 4, 5, 5, 1, 2, 3, 4, 5}, end}))},
        {"trie version 1", fileWithPayload(cat({rule, {0x02, 0x01}, noLeaves, onlyRoot, {0x00}, end}))},
        {"absurd leaves count", fileWithPayload(cat({rule, trieHead, hugeVarint, end}))},
        {"absurd bitmap count", fileWithPayload(cat({rule, trieHead, noLeaves, hugeVarint, end}))},
        {"absurd label count", fileWithPayload(cat({rule, trieHead, noLeaves, onlyRoot, hugeVarint, end}))},
        {"bitmap with more children than labels",
         fileWithPayload(cat({rule, trieHead, noLeaves, {0x01, 0, 0, 0, 0, 0, 0, 0, 0}, {0x01, 'a'}, end}))},
        {"labels left over", fileWithPayload(cat({rule, trieHead, noLeaves, onlyRoot, {0x02, 'a', 'b'}, end}))},
        {"bitmap ends before the last node",
         fileWithPayload(cat({rule, trieHead, noLeaves, {0x00}, {0x00}, end}))},
        {"leaf beyond the last node",
         fileWithPayload(cat({rule, trieHead, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x20}, onlyRoot, {0x00}, end}))},
        {"empty name (root is a leaf)",
         fileWithPayload(cat({rule, trieHead, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}, onlyRoot, {0x00}, end}))},
        {"suffix marker without a name",  // root -> "\r", node 1 a leaf; bitmap 0,1,1
         fileWithPayload(cat({rule, trieHead, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02}, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x06},
                              {0x01, '\r'}, end}))},
        {"payload over the size limit", fileWithPayload(Bytes(kMaxPayloadBytes + 1, 0))},
    };
    // Any exception other than FormatError fails the row, so a bad_alloc or length_error escaping
    // the parser is caught here. Every FormatError message must carry the "srs:" prefix.
    for (const auto &c : cases) {
        try {
            decode(c.bytes);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const FormatError &e) {
            EXPECT_NE(std::string(e.what()).find("srs:"), std::string::npos) << c.name;
        } catch (const std::exception &e) {
            ADD_FAILURE() << c.name << ": " << typeid(e).name() << ": " << e.what();
        }
    }
}

// Found by the fuzzer: exact names with a leading dot and prefix keys with two folded
// into other suffixes on every read, so writing the rule set again changed its meaning.
// Such names are refused on read as on write; real names, Unicode ones included, are not.
TEST(SrsDecode, NamesThatWouldReadBackAsAnotherRuleAreRejected) {
    const char *root = std::getenv("NIMBRA_SOURCE_DIR");
    // The corpus file is a bare payload, so it is wrapped once for each version. It must not be
    // empty, because an empty payload is refused anyway and would pass the check for the wrong
    // reason.
    const Bytes payload = readBytes(fs::path(root != nullptr ? root : ".") / "fuzz" / "corpus" / "fuzz_srs_decode" / "empty-labels-fold.payload");
    ASSERT_FALSE(payload.empty());
    for (const std::uint8_t version : {kVersion1, kVersion2}) {
        EXPECT_THROW(decode(fileWithPayload(payload, version)), FormatError) << int(version);
    }

    // Unicode names must survive a second encode and decode unchanged. ".例子.cn" is a dot suffix,
    // so it matches a subdomain but not 例子.cn itself.
    DefaultRule unicode = suffixRule({"пример.рф", ".例子.cn"});
    unicode.domain = {"straße.de"};
    for (const std::uint8_t version : {kVersion1, kVersion2}) {
        const RuleSet once = decode(encode(setOf(unicode), version));
        EXPECT_EQ(decode(encode(once, version)), once) << int(version);
        const Matcher matcher(once);
        EXPECT_TRUE(matcher.matches("a.пример.рф"));
        EXPECT_TRUE(matcher.matches("x.例子.cn"));
        EXPECT_FALSE(matcher.matches("例子.cn"));
        EXPECT_TRUE(matcher.matches("straße.de"));
    }
}

TEST(SrsDecode, EveryTruncationOfARealFileIsRejected) {
    const Bytes bytes = readBytes(fixtures() / "sing-geosite-rule-set" / "geosite-telegram.srs");
    // Every prefix shorter than the file, starting at zero bytes, must fail. That covers cuts in
    // the header, inside the deflate data, and within the trailing checksum.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_THROW(decode(std::span(bytes.data(), n)), FormatError) << n << " bytes";
    }
}

// Valid zlib around a damaged payload reaches every parser path with junk; the only
// acceptable outcomes are a rule set or FormatError (and no sanitizer report).
TEST(SrsDecode, DamagedPayloadsFailCleanly) {
    // A small file with both a domain trie and a regex item.
    const Bytes payload = payloadOf(readBytes(fixtures() / "sing-geosite-rule-set" / "geosite-hotstar.srs"));
    // A fixed seed applies the same damage on every run, so a failing round number can be
    // reproduced.
    std::mt19937 random(20241008);
    int rejected = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = payload;
        const int edits = 1 + int(random() % 4);
        // One to four random bytes are overwritten. Every seventh round also truncates the payload
        // at a random length below its size.
        for (int e = 0; e < edits; ++e) damaged[random() % damaged.size()] = std::uint8_t(random());
        if (round % 7 == 0) damaged.resize(random() % damaged.size());
        try {
            decode(fileWithPayload(damaged));
        } catch (const FormatError &) {
            ++rejected;
        } catch (const std::exception &e) {
            ADD_FAILURE() << "round " << round << ": " << e.what();
        }
    }
    // At least one round must be refused, which shows the damage really reaches the checks. Rounds
    // that still decode are acceptable.
    EXPECT_GT(rejected, 0);
}

// ---- matcher --------------------------------------------------------------------------

TEST(SrsMatcher, EachKindOfDomainItem) {
    DefaultRule rule;
    rule.domain = {"exact.com"};
    rule.domainSuffix = {"suffix.com", ".dotonly.com"};
    rule.domainKeyword = {"tracker"};
    rule.domainRegex = {R"(^ad[0-9]+\.example\.net$)"};
    // The dot suffix ".dotonly.com" matches only subdomains, unlike "suffix.com", which also
    // matches itself. A keyword matches anywhere in the host. A regex is anchored only by its own
    // ^ and $. The empty host and a lone dot match nothing.
    const Matcher matcher(setOf(rule));
    const struct {
        const char *host;
        bool expected;
    } cases[] = {
        {"exact.com", true},       {"www.exact.com", false},     {"EXACT.com.", true},
        {"suffix.com", true},      {"a.b.suffix.com", true},     {"notsuffix.com", false},
        {"suffix.com.evil.org", false},
        {"dotonly.com", false},    {"x.dotonly.com", true},      {"xdotonly.com", false},
        {"my-tracker-host.org", true},
        {"ad12.example.net", true}, {"ad.example.net", false},   {"xad12.example.net", false},
        {"example.org", false},    {"", false},                  {".", false},
    };
    for (const auto &c : cases) EXPECT_EQ(matcher.matches(c.host), c.expected) << c.host;
}

TEST(SrsMatcher, LogicalRulesAndInvert) {
    DefaultRule shop;
    shop.domainKeyword = {"shop"};
    DefaultRule portAndName = suffixRule({"a.com"});
    portAndName.port = {443};
    DefaultRule invertedPort = portAndName;
    invertedPort.invert = true;

    // A host alone cannot satisfy a rule that also needs a port, so that rule never matches here,
    // and its inverted form matches every host. An and-rule with no sub-rules matches nothing.
    // Inverting a logical rule negates its combined result.
    const struct {
        const char *name;
        Rule rule;
        std::vector<std::pair<const char *, bool>> hosts;
    } cases[] = {
        {"inverted suffix", suffixRule({"a.com"}, true), {{"a.com", false}, {"x.a.com", false}, {"b.com", true}}},
        {"and", LogicalRule{LogicalMode::And, {suffixRule({"a.com"}), shop}, false},
         {{"shop.a.com", true}, {"a.com", false}, {"shop.b.com", false}}},
        {"or", LogicalRule{LogicalMode::Or, {suffixRule({"a.com"}), shop}, false},
         {{"shop.b.com", true}, {"a.com", true}, {"b.com", false}}},
        {"inverted or", LogicalRule{LogicalMode::Or, {suffixRule({"a.com"}), shop}, true},
         {{"shop.b.com", false}, {"b.com", true}}},
        {"and of an inverted rule",
         LogicalRule{LogicalMode::And, {shop, suffixRule({"a.com"}, true)}, false},
         {{"shop.b.com", true}, {"shop.a.com", false}}},
        {"empty and", LogicalRule{LogicalMode::And, {}, false}, {{"a.com", false}}},
        {"needs a port", portAndName, {{"a.com", false}}},
        {"inverted, needs a port", invertedPort, {{"a.com", true}, {"b.com", true}}},
    };
    for (const auto &c : cases) {
        RuleSet set;
        set.rules = {c.rule};
        const Matcher matcher(set);
        for (const auto &[host, expected] : c.hosts) EXPECT_EQ(matcher.matches(host), expected) << c.name << ": " << host;
    }
}

// ---- plain-text lists and the build tool ----------------------------------------------

TEST(SrsSourceList, ParsesEveryEntryKind) {
    // A leading byte-order mark, CRLF endings, blank lines, indentation and # comments, even after
    // an entry, are skipped. Bare entries and domain: become suffixes, full: an exact name and
    // keyword: a keyword. regexp: keeps its text verbatim, # included. Names, keywords and
    // prefixes ignore case, regexes keep theirs, and each list comes back sorted and
    // de-duplicated.
    const std::string text =
        "\xEF\xBB\xBF# header comment\r\n"
        "\r\n"
        "Example.COM\r\n"
        "  domain:sub.example.org   # trailing comment\n"
        "example.com\n"
        "full:Login.Example.net\n"
        "FULL:login.example.net\n"
        "keyword:Tracker\n"
        "regexp:^ad[0-9]+#x\\.(com|net)$\n"
        "regexp:\\D+\\.example$\n"
        "\t# indented comment\n"
        "last.example";
    const DefaultRule rule = parseList(text, "good.list");
    EXPECT_EQ(rule.domainSuffix, (std::vector<std::string>{"example.com", "last.example", "sub.example.org"}));
    EXPECT_EQ(rule.domain, std::vector<std::string>{"login.example.net"});
    EXPECT_EQ(rule.domainKeyword, std::vector<std::string>{"tracker"});
    EXPECT_EQ(rule.domainRegex, (std::vector<std::string>{"\\D+\\.example$", "^ad[0-9]+#x\\.(com|net)$"}));
}

TEST(SrsSourceList, RejectsBadLinesWithFileAndLine) {
    const struct {
        const char *text;
        std::size_t line;
        const char *reason;
    } cases[] = {
        {"ok.com\nbad host.com\n", 2, "whitespace"},
        {"ok.com\n\n# c\nfoo:bar.com\n", 4, "unknown prefix"},
        {"full:\n", 1, "empty"},
        {"regexp:(\n", 1, "invalid regular expression"},
        {"regexp:^(?=ads)\n", 1, "look-around"},
        {"regexp:(a)\\1\n", 1, "back-reference"},
        {"exa$mple.com\n", 1, "illegal character"},
        {"a..b.com\n", 1, "empty label"},
        {".a.com\n", 1, "empty label"},
        {"a.com.\n", 1, "empty label"},
        {"\xC3\xBC" "ber.de\n", 1, "illegal character"},
        {"keyword:a/b\n", 1, "illegal character"},
        {"x.com\ny.com\nz.com\n" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com\n", 4, "longer than 63"},
    };
    for (const auto &c : cases) {
        try {
            parseList(c.text, "dir/bad.list");
            ADD_FAILURE() << c.text << ": accepted";
        } catch (const ListError &e) {
            EXPECT_EQ(e.line(), c.line) << c.text;
            const std::string what = e.what();
            EXPECT_TRUE(what.starts_with("dir/bad.list:" + std::to_string(c.line) + ": ")) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}

namespace {

// exitCode is -1 when the tool did not exit normally, so a crash never passes as exit code 0 or 1.
struct ToolRun {
    int exitCode;
    std::string errors;
};

// NIMBRA_SRS_COMPILE is a macro holding the tool's path. The 60-second wait turns a hung tool into
// a failure, and only stderr is kept for the checks.
ToolRun runTool(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral(NIMBRA_SRS_COMPILE), arguments);
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardError().toStdString()};
}

QString q(const fs::path &p) { return QString::fromStdString(p.string()); }

}  // namespace

TEST(SrsCompileTool, WritesRuleSetsIndexAndMeta) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const fs::path in = fs::path(tmp.path().toStdString()) / "in";
    const fs::path out = fs::path(tmp.path().toStdString()) / "out";
    fs::create_directories(in);
    writeText(in / "geosite-b.list", "b.example\nfull:www.b.example\n");
    writeText(in / "geosite-a.list", "# a\na.example\nkeyword:aaa\n");
    writeText(in / "preset-x.list", "x.example\n");
    const std::string meta = R"({"a": {"title": "A", "domain": "a.example", "global": 1, "ru": 2}})";
    writeText(in / "geosite_meta.json", meta);

    // The list files are passed out of order on purpose. The index must come out sorted, with only
    // geosite- files and the prefix stripped: preset-x is compiled but not indexed. The meta file
    // is copied byte for byte. An indexed name without metadata ("b") gets a warning on stderr,
    // and one with metadata gets none.
    const ToolRun run = runTool({"--out-dir", q(out), "--meta", q(in / "geosite_meta.json"), q(in / "geosite-b.list"),
                                 q(in / "preset-x.list"), q(in / "geosite-a.list")});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(readText(out / "geosite_index.json"), R"(["a","b"])");
    EXPECT_EQ(readText(out / "geosite_meta.json"), meta);
    EXPECT_NE(run.errors.find("\"b\""), std::string::npos) << "expected a warning about b's missing metadata";
    EXPECT_EQ(run.errors.find("\"a\""), std::string::npos) << run.errors;

    // Every input, indexed or not, becomes rulessite/<stem>.srs in version 1. It must decode to
    // exactly what parseList makes of its source.
    for (const char *stem : {"geosite-a", "geosite-b", "preset-x"}) {
        const Bytes bytes = readBytes(out / "rulessite" / (std::string(stem) + ".srs"));
        const RuleSet set = decode(bytes);
        EXPECT_EQ(set.version, 1);
        EXPECT_EQ(set.rules, setOf(parseList(readText(in / (std::string(stem) + ".list")), "x")).rules) << stem;
    }
}

TEST(SrsCompileTool, FailsOnABadListOrMalformedMeta) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const fs::path dir(tmp.path().toStdString());
    writeText(dir / "good.list", "good.example\n");
    writeText(dir / "bad.list", "ok.example\n# fine\nbad_prefix:x.example\n");
    writeText(dir / "meta.json", R"({"good": {"title": "Good")");
    writeText(dir / "meta-types.json", R"({"good": {"title": "Good", "global": "high"}})");

    const ToolRun badList = runTool({"--out-dir", q(dir / "out"), q(dir / "good.list"), q(dir / "bad.list")});
    EXPECT_EQ(badList.exitCode, 1);
    EXPECT_NE(badList.errors.find("bad.list:3: error: unknown prefix"), std::string::npos) << badList.errors;

    // Truncated JSON and a "global" that is a string both make the tool exit with 1 and name the
    // meta file.
    for (const char *metaName : {"meta.json", "meta-types.json"}) {
        const ToolRun badMeta = runTool({"--out-dir", q(dir / "out"), "--meta", q(dir / metaName), q(dir / "good.list")});
        EXPECT_EQ(badMeta.exitCode, 1) << metaName;
        EXPECT_NE(badMeta.errors.find(metaName), std::string::npos) << badMeta.errors;
    }
}
