// The core's parts that need no network: the Shadowsocks AEAD stream, the router and
// the expansion of the compact configuration (the sniffer has tst_ostrel_core_sniff).
#include "compact_config.h"
#include "log.h"
#include "probe.h"
#include "router.h"
#include "shadowsocks.h"

#include <srs/codec.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace nimbra::ostrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

TEST(Shadowsocks, MasterKeyIsTheMd5ChainOfThePassword) {
    // MD5("password") = 5f4dcc3b5aa765d61d8327deb882cf99; the second block is MD5(first + password).
    const Bytes key = ss::masterKey("password", 32);
    const Bytes expectedStart = {0x5f, 0x4d, 0xcc, 0x3b, 0x5a, 0xa7, 0x65, 0xd6, 0x1d, 0x83, 0x27, 0xde, 0xb8, 0x82, 0xcf, 0x99};
    ASSERT_EQ(key.size(), 32u);
    EXPECT_TRUE(std::equal(expectedStart.begin(), expectedStart.end(), key.begin()));
    EXPECT_EQ(ss::masterKey("password", 16), expectedStart);
}

// Each of the three AEAD methods seals the same 40000 bytes, then opens them byte by byte, and
// must reject a flipped bit and a wrong password.
TEST(Shadowsocks, StreamsRoundTripInAnySplitAndRefuseTamperedBytes) {
    for (const auto method : {ss::Method::Aes128Gcm, ss::Method::Aes256Gcm, ss::Method::Chacha20Poly1305}) {
        // The key length follows the method, so the 128-bit and 256-bit ciphers each get a master
        // key of their own size from the same password.
        const Bytes key = ss::masterKey("pw", ss::keySize(method));
        // Larger than one chunk, so the split at 0x3FFF and the nonce counter both count.
        Bytes plain(40000);
        // The i * 7 + 3 pattern makes neighbouring bytes differ, so a chunk that is dropped,
        // repeated or shifted changes the output and fails the comparison.
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
        ss::Encoder encoder(method, key);
        Bytes sealed;
        // The first call seals a single byte. The size check below shows that this byte becomes a
        // chunk of its own rather than waiting for more input.
        encoder.encode(plain.data(), 1, sealed);
        encoder.encode(plain.data() + 1, plain.size() - 1, sealed);
        // Expected size: a salt as long as the key, then four chunks, each with a 2-byte length,
        // its 16-byte tag, and a 16-byte payload tag. The one-byte call makes one chunk, and 39999
        // = 16383 + 16383 + 7233 makes three more.
        EXPECT_EQ(sealed.size(), ss::keySize(method) + 4 * (2 + 16 + 16) + plain.size());

        ss::Decoder byteWise(method, key);
        Bytes out;
        // Feeding one byte at a time makes the decoder hold partial salts, lengths and payloads
        // across calls. Plaintext may appear only once a whole chunk has been authenticated.
        for (std::uint8_t byte : sealed) byteWise.feed(&byte, 1, out);
        EXPECT_EQ(out, plain);

        Bytes tampered = sealed;
        // Twenty bytes from the end falls inside the last chunk's payload, just before its 16-byte
        // tag. Only the final chunk's authentication can catch it.
        tampered[tampered.size() - 20] ^= 1;
        ss::Decoder strict(method, key);
        Bytes ignored;
        EXPECT_THROW(strict.feed(tampered.data(), tampered.size(), ignored), ss::AuthError);

        // A different password yields a different key, so authentication fails at the very first
        // chunk.
        ss::Decoder wrongKey(method, ss::masterKey("other", ss::keySize(method)));
        EXPECT_THROW(wrongKey.feed(sealed.data(), sealed.size(), ignored), ss::AuthError);
    }
}

// Each header starts with a one-byte type: 1 for IPv4, 3 for a name, 4 for IPv6. The port follows
// in big-endian order, so 443 becomes 0x01 0xbb and 80 becomes 0 80.
TEST(Shadowsocks, AddressHeaderFollowsTheSocksForms) {
    EXPECT_EQ(ss::addressHeader("10.1.2.3", 443), (Bytes{1, 10, 1, 2, 3, 0x01, 0xbb}));
    // A name carries a one-byte length before its characters, here 4 for "a.io".
    EXPECT_EQ(ss::addressHeader("a.io", 80), (Bytes{3, 4, 'a', '.', 'i', 'o', 0, 80}));
    const Bytes v6 = ss::addressHeader("::1", 53);
    // An IPv6 header is 1 type byte, 16 address bytes and 2 port bytes. Index 16 is the last
    // address byte, which is 1 for ::1.
    ASSERT_EQ(v6.size(), 19u);
    EXPECT_EQ(v6[0], 4);
    EXPECT_EQ(v6[16], 1);
    // A 256-character name cannot fit the one-byte length field, so it is refused instead of being
    // truncated.
    EXPECT_THROW(ss::addressHeader(std::string(256, 'a'), 80), std::invalid_argument);
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random seed plus this fixture's address give each test its own folder, so runs at
        // the same time do not share files.
        dir = std::filesystem::temp_directory_path() / ("ostrel-router-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir);
        nimbra::srs::DefaultRule ads;
        ads.domainSuffix = {"ads.example"};
        nimbra::srs::DefaultRule lan;
        lan.ipCidr = {{{192, 0, 2, 0}, {192, 0, 2, 255}}};
        const auto bytes = nimbra::srs::encode(nimbra::srs::RuleSet{nimbra::srs::kVersion2, {ads, lan}}, 2);
        // The file name matches the relative "path" in the route config. The Router is handed this
        // folder, which is where the relative path is looked for.
        std::ofstream(dir / "blocked.srs", std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The router is evaluated from rule index 0. A Sniff or Resolve step is not final and carries
    // the index to resume from, so the loop follows it until an outbound or a reject comes back.
    RouteStep route(const Router &router, const std::string &host, std::uint16_t port, const std::string &sniffed = {}) {
        RouteInput input;
        input.destination = {host, port};
        input.inbound = "mixed-in";
        input.sniffedDomain = sniffed;
        RouteStep step = router.evaluate(input, 0);
        while (step.kind == RouteStep::Kind::Sniff || step.kind == RouteStep::Kind::Resolve) step = router.evaluate(input, step.next);
        return step;
    }

    std::filesystem::path dir;
    // The three tags here, direct, proxy and block, are the targets every route rule below refers
    // to.
    const json outboundList = json::array({{{"type", "direct"}, {"tag", "direct"}},
                                           {{"type", "shadowsocks"}, {"tag", "proxy"}, {"server", "192.0.2.1"}, {"server_port", 8388},
                                            {"method", "aes-128-gcm"}, {"password", "x"}},
                                           {{"type", "block"}, {"tag", "block"}}});
};

// Rules are tried in order and the first match wins. Anything that matches none goes to "final",
// here proxy.
TEST_F(RouterTest, RulesMatchInOrderAndFallBackToFinal) {
    const Outbounds outbounds(outboundList);
    const json routeConfig = {
        {"rule_set", json::array({{{"type", "local"}, {"tag", "blocked"}, {"format", "binary"}, {"path", "blocked.srs"}}})},
        {"rules", json::array({
            {{"action", "sniff"}},
            {{"process_path", {"C:\\app.exe"}}, {"outbound", "direct"}},  // not visible here: skipped
            {{"rule_set", "blocked"}, {"action", "reject"}},
            {{"domain_suffix", {"corp.example"}}, {"port", {443}}, {"outbound", "direct"}},
            {{"domain_keyword", {"stream"}}, {"outbound", "block"}},
            {{"ip_is_private", true}, {"outbound", "direct"}},
            {{"ip_cidr", {"203.0.113.0/24"}}, {"outbound", "block"}},
            {{"type", "logical"}, {"mode", "and"}, {"rules", json::array({{{"domain", {"both.example"}}}, {{"port", 8080}}})}, {"outbound", "direct"}},
            {{"domain_suffix", {"example"}}, {"invert", true}, {"outbound", "direct"}},
        })},
        {"final", "proxy"}};
    // The route config names the outbounds by tag, and the Router resolves those tags against the
    // Outbounds built just above.
    const Router router(routeConfig, outbounds, {dir, true});
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string sniffed;
        std::string expected;  // outbound tag or "reject"
    };
    const std::vector<Case> cases = {
        {"x.ads.example", 80, "", "reject"},        // rule set, suffix
        {"ads.example.org", 80, "", "direct"},       // a suffix is not a substring; the inverted rule takes it
        {"192.0.2.7", 443, "", "reject"},           // rule set, address range
        {"a.corp.example", 443, "", "direct"},       // both conditions
        {"A.Corp.Example.", 443, "", "direct"},      // case and the root dot do not matter
        {"a.corp.example", 80, "", "proxy"},         // port differs
        {"CDN.Streaming.example", 443, "", "block"}, // keyword, case-insensitive
        {"10.1.2.3", 22, "", "direct"},              // private address
        {"198.51.100.9", 443, "x.ads.example", "reject"},  // sniffed name of an address
        {"203.0.113.5", 443, "", "block"},
        {"plain.example", 80, "", "proxy"},          // under "example": the inverted rule does not hold
        {"both.example", 8080, "", "direct"},
        {"both.example", 8081, "", "proxy"},
    };
    for (const Case &c : cases) {
        const RouteStep step = route(router, c.host, c.port, c.sniffed);
        // A reject step carries no outbound, so the tag is read only for other steps.
        const std::string got = step.kind == RouteStep::Kind::Reject ? "reject" : step.outbound->tag();
        // The streamed host and port show which case failed, since all cases share one assertion.
        EXPECT_EQ(got, c.expected) << c.host << ":" << c.port;
    }
}

// A rule-set file that does not decode must stop construction instead of leaving the router
// without that rule.
TEST_F(RouterTest, UnreadableRuleSetFailsTheStart) {
    std::ofstream(dir / "broken.srs") << "not a rule set";
    const Outbounds outbounds(outboundList);
    const json routeConfig = {{"rule_set", json::array({{{"type", "local"}, {"tag", "b"}, {"path", "broken.srs"}}})}};
    // The error comes from the Router constructor, so a broken rule set is found at start and not
    // on the first connection.
    EXPECT_THROW(Router(routeConfig, outbounds, {dir, true}), std::runtime_error);
}

// A selector resolves to its default member. A cycle between groups is refused when the outbounds
// are built.
TEST(Outbounds, GroupsResolveAndLoopsAreRefused) {
    const Outbounds outbounds(json::array({{{"type", "selector"}, {"tag", "main"}, {"outbounds", {"a", "b"}}, {"default", "b"}},
                                           {{"type", "vless"}, {"tag", "a"}, {"server", "h"}, {"server_port", 1}},
                                           {{"type", "direct"}, {"tag", "b"}}}));
    // effective() follows the group to its chosen member, here the default b, and returns that
    // member itself, not a copy.
    EXPECT_EQ(&outbounds.find("main")->effective(), outbounds.find("b"));
    EXPECT_FALSE(outbounds.find("a")->carriesTraffic());
    // Selector x lists urltest y, which lists x back. Resolving either would never end, so the
    // constructor throws.
    EXPECT_THROW(Outbounds(json::array({{{"type", "selector"}, {"tag", "x"}, {"outbounds", {"y"}}},
                                        {{"type", "urltest"}, {"tag", "y"}, {"outbounds", {"x"}}}})),
                 std::runtime_error);
}

// An urltest round against a real HTTP answer on loopback, with members that fail in
// each of the ways a member can: refused by protocol, blocked, nothing listening.
TEST(UrlTest, MovesToAWorkingMemberAndKeepsOneWithinTolerance) {
    asio::io_context io;
    // Port 0 lets the system pick a free loopback port; the real one is read back next.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    asio::co_spawn(io, [&]() -> awaitable<void> {
        while (true) {
            tcp::socket socket = co_await acceptor.async_accept(useAwaitable);
            char request[1024];
            co_await socket.async_read_some(asio::buffer(request), useAwaitable);
            co_await asio::async_write(socket, asio::buffer(std::string_view("HTTP/1.1 204 No Content\r\n\r\n")), useAwaitable);
        }
    }, asio::detached);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/generate_204";
    // The members of auto are listed in the order they are tried: a vless outbound pointed at the
    // plain HTTP server, a block outbound, a server port with nobody listening, and a working
    // direct outbound.
    const json list = json::array({
        {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"refused", "blocked", "nobody", "ok"}}, {"url", url}},
        {{"type", "urltest"}, {"tag", "steady"}, {"outbounds", {"first", "second"}}, {"url", url}, {"tolerance", 1000}},
        {{"type", "vless"}, {"tag", "refused"}, {"server", "127.0.0.1"}, {"server_port", port}},
        {{"type", "block"}, {"tag", "blocked"}},
        {{"type", "shadowsocks"}, {"tag", "nobody"}, {"server", "127.0.0.1"}, {"server_port", 1}, {"method", "aes-128-gcm"}, {"password", "x"}},
        {{"type", "direct"}, {"tag", "ok"}},
        {{"type", "direct"}, {"tag", "first"}},
        {{"type", "direct"}, {"tag", "second"}}});
    const Outbounds outbounds(list);
    // find returns the common outbound type; the static_cast holds only because both tags are
    // declared with type urltest.
    auto *automatic = static_cast<GroupOutbound *>(outbounds.find("auto"));
    auto *steady = static_cast<GroupOutbound *>(outbounds.find("steady"));
    // Before any test round, a urltest group starts on its first member.
    ASSERT_EQ(automatic->chosen()->tag(), "refused");
    bool done = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        co_await urlTest(*automatic, std::chrono::seconds(5), [] { return false; });
        co_await urlTest(*steady, std::chrono::seconds(5), [] { return false; });
        // Closing the acceptor makes the pending accept fail, which ends the server coroutine, so
        // io.run() can return.
        done = true;
        acceptor.close();
    }, asio::detached);
    io.run();
    // done is set only after both rounds complete, so a round that never finishes fails here and
    // not at the tag checks.
    ASSERT_TRUE(done);
    EXPECT_EQ(automatic->chosen()->tag(), "ok");
    // Both members work. Second cannot beat first by more than the 1000 tolerance, so the group
    // keeps its current choice.
    EXPECT_EQ(steady->chosen()->tag(), "first");
}

TEST(CompactConfig, ExpandsLinksRoutesAndRuleSets) {
    const auto base = std::filesystem::temp_directory_path() / "ostrel-compact-test";
    // Only geosite-ads exists on disk, so geosite-missing is left out. That is why only one rule
    // set appears below.
    std::filesystem::create_directories(base / "srs" / "rulessite");
    std::ofstream(base / "srs" / "rulessite" / "geosite-ads.srs") << "x";
    const json compact = {
        {"remoteDns", "9.9.9.9"},
        {"routes", {{"direct", {"bank.example", "10.0.0.0/8"}}, {"block", {"ads.example"}}, {"mainSelector", {"news.example"}}}},
        {"outboundsLinks", {"trojan://pw@t.example:443#Paris", "bogus", "trojan://pw2@u.example:443#Paris"}},
        {"directDns", "local"},
        {"ruleSetPath", "srs"},
        {"ruleSets", {{"block", {"geosite-ads", "geosite-missing"}}}},
        {"routingMode", "allDirectSelectedVpn"}};
    // base is the folder that ruleSetPath "srs" is taken relative to.
    const json config = expandCompact(compact, base);
    const json &outbounds = config["outbounds"];
    // The selector group comes first, and its default is the first link that parsed.
    EXPECT_EQ(outbounds[0]["tag"], "mainSelector");
    EXPECT_EQ(outbounds[0]["default"], "Paris");
    // "bogus" is skipped. Two links with the same fragment get unique tags by adding " (2)".
    EXPECT_EQ(outbounds[0]["outbounds"], json({"Paris", "Paris (2)"}));
    // Index 1 is the first parsed link, whose host is stored as the server.
    EXPECT_EQ(outbounds[1]["server"], "t.example");
    const json &rules = config["route"]["rules"];
    EXPECT_EQ(rules[0], json({{"action", "sniff"}}));
    // DNS sent into the TUN, to any address, is answered by the DNS section.
    EXPECT_EQ(rules[1], json({{"protocol", "dns"}, {"action", "hijack-dns"}}));
    EXPECT_EQ(rules[2], json({{"port", 53}, {"action", "hijack-dns"}}));
    // After sniffing and DNS hijacking come the block routes, then direct, then selector, and the
    // rule-set rules come last.
    EXPECT_EQ(rules[3], json({{"domain_suffix", {"ads.example"}}, {"action", "reject"}}));
    EXPECT_EQ(rules[4], json({{"domain_suffix", {"bank.example"}}, {"outbound", "direct"}}));
    EXPECT_EQ(rules[5], json({{"ip_cidr", {"10.0.0.0/8"}}, {"outbound", "direct"}}));
    EXPECT_EQ(rules[6], json({{"domain_suffix", {"news.example"}}, {"outbound", "mainSelector"}}));
    EXPECT_EQ(rules[7], json({{"rule_set", {"geosite-ads"}}, {"action", "reject"}}));
    // In the allDirectSelectedVpn mode, unmatched traffic goes direct. The empty mode below sends
    // it to the selector instead.
    EXPECT_EQ(config["route"]["final"], "direct");
    ASSERT_EQ(config["route"]["rule_set"].size(), 1u);
    const json &dns = config["dns"];
    EXPECT_EQ(dns["servers"][0]["address"], "9.9.9.9");
    // The remote DNS server is reached through the selector group.
    EXPECT_EQ(dns["servers"][0]["detour"], "mainSelector");
    // Proxy servers' names resolve directly; blocked names get the empty answer.
    EXPECT_EQ(dns["rules"][0], json({{"outbound", "any"}, {"server", "dns-direct"}}));
    EXPECT_EQ(dns["rules"][1], json({{"domain_suffix", {"ads.example"}}, {"server", "dns-block"}}));
    EXPECT_EQ(dns["servers"][2], json({{"tag", "dns-block"}, {"address", "rcode://success"}}));
    // The TUN form: routed, strict, the local networks kept off it.
    const json &tun = config["inbounds"][0];
    EXPECT_EQ(tun["type"], "tun");
    EXPECT_EQ(tun["interface_name"], "nimbra-tun");
    EXPECT_EQ(tun["mtu"], 1400);
    EXPECT_EQ(tun["auto_route"], true);
    EXPECT_EQ(tun["strict_route"], true);
    // The count checks that the IPv4 exclusions are all present without listing them.
    EXPECT_EQ(tun["inet4_route_exclude_address"].size(), 6u);

    json vpnFirst = compact;
    vpnFirst["routingMode"] = "";
    EXPECT_EQ(expandCompact(vpnFirst, base)["route"]["final"], "mainSelector");
    json noLinks = compact;
    noLinks["outboundsLinks"] = {"bogus"};
    // With no link that parses, there is no outbound to build the selector from, so expansion
    // throws.
    EXPECT_THROW(expandCompact(noLinks, base), std::runtime_error);
    std::filesystem::remove_all(base);
}

// Reads the whole file in binary mode, so the test sees exactly the bytes the log wrote.
std::string fileText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The core's log files must not grow without bound in a client that runs for weeks: each
// moves aside at 10 MiB, one older file is kept, and a new setup starts a new file.
// `write` logs one line at a level that reaches the file under test.
void expectLogFileRotates(const std::string &name, void (*write)(std::string_view)) {
    namespace fs = std::filesystem;
    constexpr std::uintmax_t kTenMiB = 10 * 1024 * 1024;
    const fs::path dir = fs::temp_directory_path() /
                         ("ostrel-log-" + name + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::error_code ignored;
    // Files left over from an earlier run would start the size count early, so the folder is
    // emptied first.
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
    Log &log = Log::instance();
    // openFiles is called before level and file output are set, so the writes below go to this
    // folder.
    log.openFiles(dir);
    log.setLevel("info");
    log.setFileEnabled(true);
    const std::string filler(1000, 'x');
    // The loop writes 25 MiB in 1000-byte lines. That passes 10 MiB twice, so a second rotation
    // must still leave no ".2" file.
    for (std::uintmax_t written = 0; written < 5 * kTenMiB / 2; written += filler.size()) write(filler);
    write("the last line");
    const fs::path current = dir / name;
    const fs::path older = dir / (name + ".1");
    ASSERT_TRUE(fs::exists(older));
    EXPECT_FALSE(fs::exists(dir / (name + ".2")));
    EXPECT_LE(fs::file_size(current), kTenMiB);
    EXPECT_LE(fs::file_size(older), kTenMiB);
    // If the older file is within two lines of 10 MiB, rotation happened at the limit and not
    // early.
    EXPECT_GT(fs::file_size(older), kTenMiB - 2 * filler.size()) << "moved aside only when full";
    EXPECT_NE(fileText(current).find("the last line"), std::string::npos);
#ifndef _WIN32
    // On Unix, all four log files, including the one not under test, must be readable and writable
    // by their owner alone.
    for (const fs::path &file : {current, older, dir / "singbox.log", dir / "stderr.log"})
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << file;
#endif

    // A new setup keeps the run before as the older file and starts afresh.
    log.openFiles(dir);
    // Reopening moves the current file to ".1", replacing the one before it, and starts an empty
    // current file.
    EXPECT_NE(fileText(older).find("the last line"), std::string::npos);
    EXPECT_EQ(fs::file_size(current), 0u);
    // The log keeps its files open: Windows lets the folder go only with the process.
    fs::remove_all(dir, ignored);
}

// The file under test is singbox.log, written with logInfo.
TEST(CoreLog, SingboxLogMovesAsideAt10MiBKeepingOneOlderFile) { expectLogFileRotates("singbox.log", logInfo); }

// stderr.log takes the errors only, but a core that fails the same way for weeks fills it too.
TEST(CoreLog, StderrLogMovesAsideAt10MiBKeepingOneOlderFile) { expectLogFileRotates("stderr.log", logError); }

}  // namespace
