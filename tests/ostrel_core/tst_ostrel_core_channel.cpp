// The core as the client sees it: the library opened with dlopen, its six exports, and
// the command channel on 127.0.0.1:8965.
#include "core_test_support.h"

#include <nlohmann/json.hpp>

#include <set>

using json = nlohmann::ordered_json;
using namespace nimbra::test;

namespace {

enum : std::uint8_t { Log = 0, Status = 1, VpnState = 2, Ping = 3, TcpPing = 4, PingAll = 5 };

std::string baseDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/ostrel-channel-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

std::string directConfig(std::uint16_t mixedPort) {
    return json{{"log", {{"level", "debug"}}},
                {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}})},
                {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                {"route", {{"final", "direct"}}}}
        .dump();
}

std::string ssLink(std::uint16_t port, const std::string &name) {
    // SIP002 with base64url("chacha20-ietf-poly1305:secret")
    return "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@127.0.0.1:" + std::to_string(port) + "#" + name;
}

std::string vlessLink(std::uint16_t port, const std::string &name) {
    return "vless://6c2a4c8e-6d2b-4f57-9d4b-5f0f6e3c2a11@127.0.0.1:" + std::to_string(port) + "?security=none#" + name;
}

class CoreChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CoreLibrary &core = CoreLibrary::get();
        // The fixed port taken by someone else: setup says so and can be tried again.
        {
            Socket blocker(::socket(AF_INET, SOCK_STREAM, 0));
            const int one = 1;  // connections of an earlier run may linger in TIME_WAIT
            setsockopt(blocker.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(commandPort());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(blocker.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(blocker.fd(), 1), 0);
            takenPortError = take(core.setup(baseDir().c_str(), baseDir().c_str(), "/tmp"));
        }
        firstSetupError = take(core.setup(baseDir().c_str(), baseDir().c_str(), "/tmp"));
    }
    void TearDown() override { EXPECT_EQ(take(CoreLibrary::get().stop()), ""); }

    static inline std::string takenPortError;
    static inline std::string firstSetupError;
    CoreLibrary &core = CoreLibrary::get();
};

TEST_F(CoreChannel, SetupReportsATakenPortServesAfterwardsAndRefusesASecondSetup) {
    EXPECT_NE(takenPortError.find("127.0.0.1:" + std::to_string(commandPort())), std::string::npos) << takenPortError;
    EXPECT_EQ(firstSetupError, "");
    const std::string again = take(core.setup(baseDir().c_str(), baseDir().c_str(), "/tmp"));
    EXPECT_NE(again.find("already set up"), std::string::npos) << again;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(baseDir()) / "singbox.log"));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(baseDir()) / "stderr.log"));
}

TEST_F(CoreChannel, LogCommandAnswersOneFrameOfTheRecentLinesAndCloses) {
    Socket socket = openCommand(Log);
    const auto frame = readFrame(socket);
    ASSERT_TRUE(frame);
    const json lines = json::parse(*frame);
    ASSERT_TRUE(lines.is_array());
    bool found = false;
    for (const auto &line : lines) found = found || line.get<std::string>().find("core set up") != std::string::npos;
    EXPECT_TRUE(found) << *frame;
    EXPECT_TRUE(socket.closedByPeer());
}

TEST_F(CoreChannel, StateStreamFollowsStartAndStopForEveryWatcher) {
    Socket early = openCommand(VpnState);
    EXPECT_EQ(readFrame(early), "Disconnected");
    ASSERT_EQ(take(core.startJson(directConfig(freePort()).c_str(), 0)), "");
    EXPECT_EQ(readFrame(early), "Connecting");
    EXPECT_EQ(readFrame(early), "Connected");

    Socket late = openCommand(VpnState);
    EXPECT_EQ(readFrame(late), "Connected");

    ASSERT_EQ(take(core.stop()), "");
    for (Socket *watcher : {&early, &late}) {
        EXPECT_EQ(readFrame(*watcher), "Disconnecting");
        EXPECT_EQ(readFrame(*watcher), "Disconnected");
    }
    // Stopping an idle core is no error and announces nothing.
    EXPECT_EQ(take(core.stop()), "");
}

TEST_F(CoreChannel, InvalidConfigurationsAreRefusedWithTheirFirstProblemAndEndDisconnected) {
    const std::uint16_t port = freePort();
    json missingFinal = json::parse(directConfig(port));
    missingFinal["route"]["final"] = "proxy";
    json missingRuleSet = json::parse(directConfig(port));
    missingRuleSet["route"]["rule_set"] = json::array({{{"type", "local"}, {"tag", "ads"}, {"format", "binary"}, {"path", "srs/nowhere.srs"}}});
    json badPort = json::parse(directConfig(port));
    badPort["inbounds"][0]["listen_port"] = 70000;
    const json noUsableLink = {{"routes", {{"direct", json::array()}, {"block", json::array()}}},
                               {"outboundsLinks", json::array({"vless://broken", "garbage"})}};
    struct Case {
        bool compact;
        std::string config;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {false, "{\"outbounds\": [", "not valid JSON"},
        {false, missingFinal.dump(), "route.final: outbound \"proxy\" does not exist"},
        {false, missingRuleSet.dump(), "route.rule_set[0].path: file \"srs/nowhere.srs\" does not exist"},
        {false, badPort.dump(), "inbounds[0].listen_port: invalid port 70000"},
        {true, noUsableLink.dump(), "no usable outbound link"},
        {true, "[1, 2]", "compact configuration must be a JSON object"},
    };
    for (const Case &c : cases) {
        Socket watcher = openCommand(VpnState);
        ASSERT_EQ(readFrame(watcher), "Disconnected");
        const std::string error = take(c.compact ? core.start(c.config.c_str(), 0) : core.startJson(c.config.c_str(), 0));
        EXPECT_NE(error.find(c.expected), std::string::npos) << "got: " << error;
        EXPECT_EQ(readFrame(watcher), "Connecting") << c.expected;
        EXPECT_EQ(readFrame(watcher), "Disconnected") << c.expected;
    }
}

TEST_F(CoreChannel, CompactConfigurationStartsFromShareLinks) {
    const std::uint16_t mixedPort = freePort();
    const json compact = {{"remoteDns", "1.1.1.1"},
                          {"routes", {{"direct", json::array({"example.org"})}, {"block", json::array()}, {"mainSelector", json::array()}}},
                          {"outboundsLinks", json::array({ssLink(8388, "first"), "not a link", vlessLink(443, "second")})},
                          {"logLevel", "debug"},
                          {"mixedPort", mixedPort}};
    Socket watcher = openCommand(VpnState);
    ASSERT_EQ(readFrame(watcher), "Disconnected");
    const std::string error = take(core.start(compact.dump().c_str(), 0));
    EXPECT_EQ(readFrame(watcher), "Connecting");
    const std::string log = readFileText(std::filesystem::path(baseDir()) / "singbox.log");
    // The compact form is the TUN form: with the right to make the device it connects
    // (the suite runs in a network namespace of its own), and without it the start fails
    // plainly instead of reporting a tunnel that is not there.
    if (error.empty()) {
        EXPECT_EQ(readFrame(watcher), "Connected");
        EXPECT_NO_THROW(Socket::connectTo(mixedPort));
        EXPECT_NE(log.find("capture path checked"), std::string::npos);
        EXPECT_EQ(take(core.stop()), "");
    } else {
        EXPECT_EQ(error.rfind("tun unavailable: ", 0), 0u) << error;
        EXPECT_EQ(readFrame(watcher), "Disconnected");
    }
    EXPECT_NE(log.find("link skipped"), std::string::npos);
    // Credentials never reach the log: neither the link's user part nor the password.
    EXPECT_EQ(log.find("Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ"), std::string::npos);
    EXPECT_EQ(log.find("\"password\":\"secret\""), std::string::npos);
    EXPECT_EQ(log.find("6c2a4c8e-6d2b"), std::string::npos);
}

TEST_F(CoreChannel, StatusStreamSendsTheStatusFields) {
    Socket socket = openCommand(Status);
    const auto frame = readFrame(socket);
    ASSERT_TRUE(frame);
    const json status = json::parse(*frame);
    for (const char *key : {"memory", "goroutines", "connections_in", "connections_out", "uplink", "downlink",
                            "uplink_total", "downlink_total"}) {
        EXPECT_TRUE(status.contains(key) && status[key].is_number()) << key;
    }
    EXPECT_EQ(status["traffic_available"], true);
}

TEST_F(CoreChannel, TcpPingAndPingMeasureConnectDelays) {
    ThreadedHttpServer server;
    const std::uint16_t closed = freePort();
    Socket socket = openCommand(TcpPing, json::array({vlessLink(server.port(), "up"), vlessLink(closed, "down")}).dump());
    const auto frame = readFrame(socket);
    ASSERT_TRUE(frame);
    const json delays = json::parse(*frame);
    ASSERT_TRUE(delays.contains("up") && delays.contains("down")) << *frame;
    EXPECT_GT(std::stoi(delays["up"].get<std::string>()), 0);
    EXPECT_EQ(delays["down"], "0");

    EXPECT_EQ(readFrame(openCommand(Ping)), "pong");
    const auto delay = readFrame(openCommand(Ping, "127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(delay);
    EXPECT_GT(std::stoi(*delay), 0);
}

TEST_F(CoreChannel, PingAllSendsPartialFramesThenOneFinalFrameKeyedByLink) {
    ThreadedHttpServer probeTarget;
    SsServer ssServer("chacha20-ietf-poly1305", "secret");
    const std::vector<std::string> links = {ssLink(ssServer.port(), "carried"), vlessLink(probeTarget.port(), "tcp-only"),
                                            ssLink(freePort(), "dead"), "garbage"};
    const json request = {{"group_names", "[\"mainSelector\"]"},
                          {"probe_url", probeTarget.url("/generate_204")},
                          {"links", json(links).dump()},
                          {"bearer", "token"},
                          {"port", 16756},
                          {"force_background_box", false},
                          {"auto_detect_interface", false},
                          {"keepalive", true}};
    Socket socket = openCommand(PingAll, request.dump());
    std::set<std::string> partialKeys;
    int partialFrames = 0;
    json final;
    while (true) {
        const auto frame = readFrame(socket);
        ASSERT_TRUE(frame) << "stream closed before the final frame";
        const json payload = json::parse(*frame);
        if (payload["type"] == "partial") {
            ++partialFrames;
            for (const auto &[key, value] : payload["data"].items()) partialKeys.insert(key);
            continue;
        }
        EXPECT_EQ(payload["type"], "final");
        final = payload["data"];
        break;
    }
    EXPECT_TRUE(socket.closedByPeer());
    EXPECT_GE(partialFrames, 1);
    for (const std::string &key : partialKeys) EXPECT_TRUE(final.contains(key)) << key;
    for (const std::string &link : links) ASSERT_TRUE(final.contains(link)) << link;
    EXPECT_EQ(final[links[0]]["method"], "http");
    EXPECT_GT(final[links[0]]["delay"].get<int>(), 0);
    EXPECT_EQ(final[links[1]]["method"], "tcp");
    EXPECT_GT(final[links[1]]["delay"].get<int>(), 0);
    EXPECT_EQ(final[links[2]]["delay"], 0);
    EXPECT_EQ(final[links[3]]["delay"], 0);
    EXPECT_TRUE(final["_logs"].is_array());
    // The probe went through ss-server to the probe URL for real.
    EXPECT_GE(probeTarget.requests(), 1);
}

// The delay probe of an https URL runs TLS through the Shadowsocks tunnel (openssl
// s_server answers); a server that answers in plain text fails it with a TLS error.
TEST_F(CoreChannel, PingAllProbesAnHttpsUrlThroughShadowsocks) {
    SsServer ssServer("chacha20-ietf-poly1305", "secret");
    const std::uint16_t tlsPort = freePort();
    const std::string dir = baseDir() + "/tls";
    std::filesystem::create_directories(dir);
    ChildProcess tls({"sh", "-c",
                      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost -keyout " +
                          dir + "/k.pem -out " + dir + "/c.pem 2>/dev/null && exec openssl s_server -accept 127.0.0.1:" +
                          std::to_string(tlsPort) + " -cert " + dir + "/c.pem -key " + dir + "/k.pem -www"});
    ASSERT_TRUE(tls.waitForLine("ACCEPT")) << tls.output();

    // A plain-text server that answers every connection at once.
    Socket greeter(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(greeter.fd(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(greeter.fd(), 4), 0);
    socklen_t length = sizeof address;
    getsockname(greeter.fd(), reinterpret_cast<sockaddr *>(&address), &length);
    std::thread greeting([&] {
        Socket client(::accept(greeter.fd(), nullptr, nullptr));
        if (client.fd() >= 0) client.sendAll("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    });

    const std::string link = ssLink(ssServer.port(), "tls-probe");
    auto probe = [&](const std::string &url) {
        Socket socket = openCommand(PingAll, json{{"links", json::array({link}).dump()}, {"probe_url", url}}.dump());
        while (true) {
            const auto frame = readFrame(socket);
            if (!frame) return json();
            const json payload = json::parse(*frame);
            if (payload["type"] != "partial") return payload["data"][link];
        }
    };
    const json overTls = probe("https://127.0.0.1:" + std::to_string(tlsPort) + "/");
    EXPECT_EQ(overTls["method"], "http") << overTls.dump();
    EXPECT_GT(overTls["delay"].get<int>(), 0) << overTls.dump();
    const json notTls = probe("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
    greeting.join();
    EXPECT_EQ(notTls["delay"], 0) << notTls.dump();
    EXPECT_NE(notTls.value("error", std::string()).find("TLS"), std::string::npos) << notTls.dump();
}

TEST_F(CoreChannel, MalformedRequestsCloseOnlyTheirOwnConnection) {
    struct Case {
        const char *name;
        std::string bytes;
        std::optional<std::string> expectedFrame;  // nothing: closed without a frame
    };
    const std::vector<Case> cases = {
        {"unknown command", std::string(1, '\x7f'), std::nullopt},
        {"length over 16 MiB", std::string(1, char(PingAll)) + bigEndian32(0xFFFFFFFFu), std::nullopt},
        {"pingAll with invalid JSON",
         std::string(1, char(PingAll)) + bigEndian32(5) + "{nope",
         json{{"type", "final"}, {"data", {{"error", "pingAll: the request is not a JSON object"}}}}.dump()},
        {"tcpPing with a non-array", std::string(1, char(TcpPing)) + bigEndian32(2) + "{}", "{}"},
        {"empty pingAll argument", std::string(1, char(PingAll)) + bigEndian32(0),
         json{{"type", "final"}, {"data", {{"error", "pingAll: the request is not a JSON object"}}}}.dump()},
    };
    for (const Case &c : cases) {
        Socket socket = Socket::connectTo(commandPort());
        socket.sendAll(c.bytes);
        EXPECT_EQ(readFrame(socket), c.expectedFrame) << c.name;
    }
    // A truncated argument: the client gives up half way.
    {
        Socket socket = Socket::connectTo(commandPort());
        socket.sendAll(std::string(1, char(TcpPing)) + bigEndian32(100) + "[\"ss://");
    }
    const auto frame = readFrame(openCommand(Log));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(json::parse(*frame).is_array());
}

TEST_F(CoreChannel, AThousandSilentClientsDoNotBlockTheChannel) {
    std::vector<Socket> silent;
    for (int i = 0; i < 1000; ++i) silent.push_back(Socket::connectTo(commandPort()));
    EXPECT_EQ(readFrame(openCommand(VpnState)), "Disconnected");
    silent.clear();
    const auto frame = readFrame(openCommand(Log));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(json::parse(*frame).is_array());
}

TEST_F(CoreChannel, LinkExportsMapReadableLinksAndExplainUnusableOnes) {
    const std::string good = ssLink(8388, "Frankfurt");
    const json links = json::array({good, "vless://nohost", 42});
    const getLinksJson_return mapped = core.getLinksJson(links.dump().c_str());
    EXPECT_EQ(take(mapped.r1), "");
    const json outbounds = json::parse(take(mapped.r0));
    ASSERT_EQ(outbounds.size(), 1u) << outbounds.dump();
    EXPECT_EQ(outbounds[good]["server"], "127.0.0.1");
    EXPECT_EQ(outbounds[good]["tag"], "Frankfurt");

    const getLinksJson_return notArray = core.getLinksJson("{\"a\":1}");
    EXPECT_EQ(take(notArray.r0), "");
    EXPECT_NE(take(notArray.r1), "");

    const testLink_return usable = core.testLink(good.c_str());
    EXPECT_EQ(usable.r0, 1);
    EXPECT_EQ(take(usable.r1), "");
    const testLink_return unusable = core.testLink("vless://not-a-uuid@host:443#x");
    EXPECT_EQ(unusable.r0, 0);
    EXPECT_NE(take(unusable.r1).find("uuid"), std::string::npos);
    const testLink_return nullLink = core.testLink(nullptr);
    EXPECT_EQ(nullLink.r0, 0);
    std::free(nullLink.r1);
}

}  // namespace
