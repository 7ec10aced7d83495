// Real traffic through the core: a client on the mixed inbound (HTTP and SOCKS5), the
// core's Shadowsocks outbound, shadowsocks-libev's ss-server and a local web server, all
// on loopback.
#include "core_test_support.h"

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;
using namespace nimbra::test;

namespace {

// Runs real downloads through the core once for each Shadowsocks cipher. setUpOnce prepares the
// process-wide core. SetUp then starts a fresh ss-server and a fresh web server and starts the
// core with configFor's JSON, whose final route is a selector that defaults to the Shadowsocks
// outbound. Tests talk HTTP proxy, SOCKS5 and CONNECT to the mixed inbound and compare bodies,
// connection counts, request counts and the status stream. CoreRules reuses the same fixture to
// check reject, direct and an outbound the core refuses. TearDown stops the core, so every test
// starts from a stopped core; kDownloadBytes is 4 << 20 = 4,194,304 bytes.
constexpr std::size_t kDownloadBytes = 4u << 20;
const std::string kVlessUuid = "6c2a4c8e-6d2b-4f57-9d4b-5f0f6e3c2a11";

// The static local creates the directory on the first call only, so every later call returns the
// same path: the one setup receives and the one whose singbox.log the rule test reads.
std::string baseDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/ostrel-e2e-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

// Rule order matters. Sniff comes first so that the domain rules after it can also match names
// sniffed from a connection's first bytes. The vless outbound points at the web server's port, not
// at a real server. Anything unmatched goes to mainSelector, whose default is ss-out. The password
// "pw-" + method must match the one SetUp gives SsServer.
json configFor(const std::string &method, std::uint16_t mixedPort, std::uint16_t ssPort, std::uint16_t webPort) {
    return json{
        {"log", {{"level", "debug"}}},
        {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}})},
        {"outbounds", json::array({
            {{"type", "selector"}, {"tag", "mainSelector"}, {"outbounds", {"ss-out", "vless-out"}}, {"default", "ss-out"}},
            {{"type", "shadowsocks"}, {"tag", "ss-out"}, {"server", "127.0.0.1"}, {"server_port", ssPort}, {"method", method}, {"password", "pw-" + method}},
            {{"type", "vless"}, {"tag", "vless-out"}, {"server", "127.0.0.1"}, {"server_port", webPort}, {"uuid", kVlessUuid}},
            {{"type", "direct"}, {"tag", "direct"}},
            {{"type", "block"}, {"tag", "block"}},
        })},
        {"route", {{"rules", json::array({
                       {{"action", "sniff"}},
                       {{"domain", {"blocked.test"}}, {"action", "reject"}},
                       {{"domain_suffix", {"localhost"}}, {"outbound", "direct"}},
                       {{"domain", {"vless.test"}}, {"outbound", "vless-out"}},
                   })},
                   {"final", "mainSelector"}}}};
}

// Once per process, shared by every suite.
std::string setUpOnce() {
    // The static local runs setup only on the first call and caches its error text, so every suite
    // and the standalone test see the same result.
    static const std::string error = take(CoreLibrary::get().setup(baseDir().c_str(), baseDir().c_str(), "/tmp"));
    return error;
}

class CoreEndToEnd : public ::testing::TestWithParam<std::string> {
protected:
    // Asserting here fails every test of the suite at once if the shared setup returned an error.
    static void SetUpTestSuite() { ASSERT_EQ(setUpOnce(), ""); }
    void SetUp() override {
        // A new ss-server per test keeps ssConnections limited to this test's traffic; the
        // password must equal the one configFor writes into ss-out.
        ss = std::make_unique<SsServer>(GetParam(), "pw-" + GetParam());
        mixedPort = freePort();
        // The configuration can only be built here, once the ss-server's and the web server's
        // ports are known; take returning "" means the start succeeded.
        ASSERT_EQ(take(CoreLibrary::get().startJson(configFor(GetParam(), mixedPort, ss->port(), web.port()).dump().c_str(), 0)), "");
    }
    void TearDown() override { EXPECT_EQ(take(CoreLibrary::get().stop()), ""); }

    // Counts the "connect to" lines in ss-server's output, one for each upstream connection it
    // opened.
    int ssConnections() { return ss->process().count("connect to"); }

    ThreadedHttpServer web;
    std::unique_ptr<SsServer> ss;
    std::uint16_t mixedPort = 0;
};

TEST_P(CoreEndToEnd, DownloadsArriveIntactThroughShadowsocksOverHttpAndSocks) {
    const std::string expected = blob(kDownloadBytes);
    const std::string path = "/blob/" + std::to_string(kDownloadBytes);

    const HttpAnswer viaHttp = httpProxyGet(mixedPort, web.url(path));
    EXPECT_EQ(viaHttp.status, 200);
    // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing both 4 MiB bodies; only
    // the received size is shown.
    EXPECT_TRUE(viaHttp.body == expected) << "HTTP proxy body differs, " << viaHttp.body.size() << " bytes";

    // Code 0 is the SOCKS5 reply field for success; the socket is then a tunnel to the web server.
    auto [code, socket] = socksConnect(mixedPort, "127.0.0.1", web.port());
    ASSERT_EQ(code, 0);
    const HttpAnswer viaSocks = getOver(socket, path);
    EXPECT_EQ(viaSocks.status, 200);
    EXPECT_TRUE(viaSocks.body == expected) << "SOCKS body differs, " << viaSocks.body.size() << " bytes";

    auto [status, tunnel] = httpConnect(mixedPort, "127.0.0.1:" + std::to_string(web.port()));
    ASSERT_EQ(status, 200);
    const HttpAnswer viaConnect = getOver(tunnel, path);
    EXPECT_TRUE(viaConnect.body == expected) << "CONNECT body differs, " << viaConnect.body.size() << " bytes";

    // All three went through ss-server, which opened the connections to the web server.
    EXPECT_EQ(ssConnections(), 3) << ss->process().output();
    EXPECT_EQ(web.requests(), 3);

    // The status stream counts what was carried (totals since the core was set up).
    const auto statusFrame = readFrame(openCommand(1));
    ASSERT_TRUE(statusFrame);
    // The total accumulates over every parameterized run in the process, so only a lower bound
    // holds: three 4 MiB downloads give at least 12,582,912.
    EXPECT_GE(json::parse(*statusFrame)["downlink_total"].get<std::uint64_t>(), 3 * kDownloadBytes) << *statusFrame;
}

INSTANTIATE_TEST_SUITE_P(Methods, CoreEndToEnd,
                         ::testing::Values("chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm"),
                         [](const auto &info) {
                             // Parameter names may contain only letters, digits and underscores,
                             // so every other character becomes '_': "chacha20-ietf-poly1305"
                             // turns into "chacha20_ietf_poly1305".
                             std::string name = info.param;
                             for (char &c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// Same fixture and setup; it is instantiated at the end of the file with a single cipher, because
// these checks do not depend on the method.
class CoreRules : public CoreEndToEnd {};

TEST_P(CoreRules, RejectDirectAndUnsupportedOutboundsBehaveAsWritten) {
    const std::string path = "/blob/1000";

    // "reject" by the requested name, and by the name sniffed from the first bytes.
    EXPECT_EQ(httpProxyGet(mixedPort, "http://blocked.test:" + std::to_string(web.port()) + path).status, 403);
    {
        auto [code, socket] = socksConnect(mixedPort, "127.0.0.1", web.port());
        ASSERT_EQ(code, 0);  // sniffing needs the client's first bytes, so it is let in first
        socket.sendAll("GET / HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
        // An empty read means the core closed the tunnel after sniffing the Host header, without
        // forwarding anything.
        EXPECT_EQ(socket.readToEnd(), "");
    }
    // Zero requests proves that neither rejected request reached the web server.
    EXPECT_EQ(web.requests(), 0);

    // "direct": the web server is reached without ss-server.
    {
        auto [code, socket] = socksConnect(mixedPort, "localhost", web.port());
        ASSERT_EQ(code, 0);
        EXPECT_EQ(getOver(socket, path).body, blob(1000));
    }
    EXPECT_EQ(web.requests(), 1);
    // No ss-server connection shows that the "direct" outbound carried this request.
    EXPECT_EQ(ssConnections(), 0);

    // A protocol the core lacks is refused, never sent directly instead.
    EXPECT_EQ(httpProxyGet(mixedPort, "http://vless.test:" + std::to_string(web.port()) + path).status, 403);
    {
        auto [code, socket] = socksConnect(mixedPort, "vless.test", web.port());
        // Reply code 2 is the SOCKS5 "not allowed by ruleset" answer, given here in place of a
        // direct connection.
        EXPECT_EQ(code, 2);
    }
    EXPECT_EQ(web.requests(), 1);
    EXPECT_EQ(ssConnections(), 0);
    const std::string log = readFileText(std::filesystem::path(baseDir()) / "singbox.log");
    // These lines are written only because the configuration sets the debug level. "rule 1" is the
    // blocked.test rule when the sniff rule is counted as rule 0.
    EXPECT_NE(log.find("protocol vless is not supported by this core"), std::string::npos);
    EXPECT_NE(log.find("rejected by rule 1"), std::string::npos);
}

// The test has no fixture, so it runs the shared setup itself and must stop the core itself at the
// end. The users list makes both HTTP and SOCKS5 clients authenticate.
TEST(CoreInbound, UsersOfTheMixedInboundMustAuthenticate) {
    ASSERT_EQ(setUpOnce(), "");
    ThreadedHttpServer web;
    const std::uint16_t mixedPort = freePort();
    const json config = {
        {"log", {{"level", "debug"}}},
        {"inbounds", json::array({{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort},
                                   {"users", json::array({{{"username", "ann"}, {"password", "pw"}}})}}})},
        {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
    ASSERT_EQ(take(CoreLibrary::get().startJson(config.dump().c_str(), 0)), "");
    const std::string target = "127.0.0.1:" + std::to_string(web.port());

    // A plain proxy request with no Proxy-Authorization header is answered with 407.
    EXPECT_EQ(httpProxyGet(mixedPort, web.url("/x")).status, 407);
    EXPECT_EQ(httpConnect(mixedPort, target, "Proxy-Authorization: Basic YW5uOnhx\r\n").first, 407);  // ann:xq
    auto [status, tunnel] = httpConnect(mixedPort, target, "Proxy-Authorization: Basic YW5uOnB3\r\n");  // ann:pw
    EXPECT_EQ(status, 200);
    EXPECT_EQ(getOver(tunnel, "/blob/10").body, blob(10));

    // SOCKS5 without the username/password method is turned away.
    EXPECT_EQ(socksConnect(mixedPort, "127.0.0.1", web.port()).first, -1);
    Socket socks = Socket::connectTo(mixedPort);
    // SOCKS5 greeting: version 5, one method offered, method 2 (username/password). The reply 05
    // 02 means the server chose it.
    socks.sendAll(std::string("\x05\x01\x02", 3));
    EXPECT_EQ(socks.readExactly(2), std::string("\x05\x02", 2));
    // Username/password subnegotiation: version 1, then a length-prefixed user and password (3 +
    // "ann", 2 + "pw"); 01 00 means accepted. No CONNECT follows, so the only web request is still
    // the earlier tunnel's.
    socks.sendAll(std::string("\x01\x03", 2) + "ann" + std::string("\x02", 1) + "pw");
    EXPECT_EQ(socks.readExactly(2), std::string("\x01\x00", 2));
    EXPECT_EQ(web.requests(), 1);
    EXPECT_EQ(take(CoreLibrary::get().stop()), "");
}

// The fixed name stands in for the character mapping used by the main suite; it yields the same
// result for this one method.
INSTANTIATE_TEST_SUITE_P(OneMethod, CoreRules, ::testing::Values("aes-128-gcm"),
                         [](const auto &) { return std::string("aes_128_gcm"); });

}  // namespace
