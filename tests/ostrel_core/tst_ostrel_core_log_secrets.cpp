// The core's logs leave the machine with an exported log bundle: no credential of a
// configuration, a share link or a JSON outbound may reach singbox.log, stderr.log or
// the command channel's `log` answer, whatever the core was doing when it logged.
#include "core_test_support.h"
#include "harness/channel_log.h"

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;
using namespace nimbra::test;

namespace {

// Drives the core through the paths that log configuration content, with every credential field
// set to a distinct value, then searches the file log, the stderr log and the command channel's
// log text for each value. Those paths are delay tests over share links and JSON outbounds, two
// failed starts, a successful start and one authenticated SOCKS5 connection. Before searching, the
// test checks that the log lines that would carry the values were really written, so a missing
// secret cannot just be a missing line. TcpPing and PingAll are the command numbers given to
// openCommand.
enum : std::uint8_t { TcpPing = 4, PingAll = 5 };

const std::string kMethod = "chacha20-ietf-poly1305";
const std::string kSsPassword = "ssPw-Kq7RzT";
const std::string kJsonSsPassword = "jsonSsPw-Vb3Nx";
const std::string kTrojanPassword = "trojanPw-Lp4Wd";
const std::string kUntaggedPassword = "untaggedPw-Hs6Ke";
const std::string kVlessUuid = "0f3c9a52-7b1e-4d6a-9c2f-1a2b3c4d5e6f";
const std::string kVmessUuid = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";
const std::string kHy2Password = "hy2Pw-Gm8Qs";
const std::string kHy2ObfsPassword = "hy2Obfs-Tn5Yc";
const std::string kHyAuth = "hyAuth-Rx2Jk";
const std::string kHyObfs = "hyObfs-Wc6Pz";
const std::string kWgPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
const std::string kWgPresharedKey = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
const std::string kSocksUser = "socksUser-Hd3Qm";
const std::string kSocksPassword = "socksPw-Ze9Uv";
const std::string kSshPassword = "sshPw-Ra5Dn";
const std::string kSshPassphrase = "sshPass-Qa4Mn";
const std::string kSshKey = "sshKey-Fy7Lw";
const std::string kTuicPassword = "tuicPw-Bn2Xs";
const std::string kShadowTlsPassword = "shadowTlsPw-Ck1Ea";
const std::string kInboundUser = "inboundUser-Pm4Rt";
const std::string kInboundPassword = "inboundPw-Ju8Sd";
const std::string kClashSecret = "clashSecret-Jv5Hq";
const std::string kBearer = "bearer-Ox8Tr";
const std::string kSnellPsk = "snellPsk-Wd2Fg";
const std::string kSnellUserKey = "snellUserKey-Ab5Ce";
const std::string kWsAuthorization = "Bearer wsAuth-Mt3Hk";
const std::string kHttpAuthorization = "Basic httpAuth-Yp6Lr";
const std::string kProxyAuthorization = "Basic proxyAuth-Uq1Zi";

// Every value the final loop searches for; a credential added to the configurations but not listed
// here goes unchecked.
const std::vector<std::string> kSecrets = {
    kSsPassword, kJsonSsPassword, kTrojanPassword, kUntaggedPassword, kVlessUuid, kVmessUuid, kHy2Password,
    kHy2ObfsPassword, kHyAuth, kHyObfs, kWgPrivateKey, kWgPresharedKey, kSocksUser, kSocksPassword, kSshPassword,
    kSshPassphrase, kSshKey, kTuicPassword, kShadowTlsPassword, kInboundUser, kInboundPassword, kClashSecret, kBearer,
    kSnellPsk, kSnellUserKey, kWsAuthorization, kHttpAuthorization, kProxyAuthorization};

std::string baseDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/ostrel-secrets-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

// A server without a name: the compact form tags it with its whole link.
std::string namelessSsLink(std::uint16_t port) {
    // Without a "#name" fragment the link carries the password in its text, and secretConfig uses
    // this whole string as a tag, a selector member and the default. The password therefore
    // reaches every log line that names that outbound.
    return "ss://" + kMethod + ":" + kSsPassword + "@127.0.0.1:" + std::to_string(port);
}

// Returned as dumped text because the delay tests take JSON outbounds in the same string list as
// share links; secretConfig parses it back.
std::string jsonSsOutbound(std::uint16_t port) {
    return json{{"type", "shadowsocks"}, {"tag", "json-ss"}, {"server", "127.0.0.1"}, {"server_port", port},
                {"method", kMethod}, {"password", kJsonSsPassword}}
        .dump();
}

// Every credential field the client and the core know, in outbounds the core builds
// (most of them it refuses to dial) and an inbound with users.
json secretConfig(std::uint16_t mixedPort, std::uint16_t ssPort, const std::string &final) {
    // ssTag contains kSsPassword, so any log line naming the outbound by its tag is also checked.
    const std::string ssTag = namelessSsLink(ssPort);
    // Every outbound except the two Shadowsocks ones points at loopback port 9. These outbounds
    // are there to carry credential fields into the configuration, not to be dialed.
    const auto server = [](const char *type, const char *tag) {
        return json{{"type", type}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", 9}};
    };
    json vless = server("vless", "vless");
    vless["uuid"] = kVlessUuid;
    vless["tls"] = {{"enabled", true}, {"reality", {{"enabled", true}, {"public_key", "pbk"}, {"short_id", "0a1b"}}}};
    json vmess = server("vmess", "vmess");
    vmess["uuid"] = kVmessUuid;
    vmess["transport"] = {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "cdn.example"}, {"Authorization", kWsAuthorization}}}};
    json trojan = server("trojan", "trojan");
    trojan["password"] = kTrojanPassword;
    json hy2 = server("hysteria2", "hy2");
    hy2["password"] = kHy2Password;
    hy2["obfs"] = {{"type", "salamander"}, {"password", kHy2ObfsPassword}};
    json hy = server("hysteria", "hy");
    hy["auth_str"] = kHyAuth;
    hy["obfs"] = kHyObfs;
    json wg = server("wireguard", "wg");
    wg["private_key"] = kWgPrivateKey;
    wg["peers"] = json::array({{{"server", "127.0.0.1"}, {"server_port", 9}, {"public_key", "peer"}, {"pre_shared_key", kWgPresharedKey}}});
    json socks = server("socks", "socks");
    socks["username"] = kSocksUser;
    socks["password"] = kSocksPassword;
    json ssh = server("ssh", "ssh");
    ssh["user"] = "root";
    ssh["password"] = kSshPassword;
    ssh["private_key"] = kSshKey;
    ssh["private_key_passphrase"] = kSshPassphrase;
    json tuic = server("tuic", "tuic");
    tuic["uuid"] = kVlessUuid;
    tuic["password"] = kTuicPassword;
    json shadowTls = server("shadowtls", "shadowtls");
    shadowTls["password"] = kShadowTlsPassword;
    json snell = server("snell", "snell");
    snell["version"] = 4;
    snell["psk"] = kSnellPsk;
    snell["userkey"] = kSnellUserKey;
    // Header names are case-insensitive, and a value may be a list.
    json http = server("http", "http");
    // The lowercase "authorization" and the single-element list for Proxy-Authorization cover both
    // forms the comment above mentions.
    http["headers"] = {{"authorization", kHttpAuthorization}, {"Proxy-Authorization", json::array({kProxyAuthorization})}};
    return json{
        {"log", {{"level", "debug"}}},
        {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort},
                                   {"users", json::array({{{"username", kInboundUser}, {"password", kInboundPassword}}})}}})},
        {"outbounds", json::array({{{"type", "selector"}, {"tag", "mainSelector"}, {"outbounds", {ssTag, "json-ss"}}, {"default", ssTag}},
                                   {{"type", "shadowsocks"}, {"tag", ssTag}, {"server", "127.0.0.1"}, {"server_port", ssPort},
                                    {"method", kMethod}, {"password", kSsPassword}},
                                   json::parse(jsonSsOutbound(ssPort)), vless, vmess, trojan, hy2, hy, wg, socks, ssh, tuic,
                                   shadowTls, snell, http, {{"type", "direct"}, {"tag", "direct"}}})},
        {"route", {{"final", final}}},
        {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", kClashSecret}}}}}};
}

// The delay tests read links as the client sends them: share links and JSON outbounds.
std::vector<std::string> delayTestLinks(std::uint16_t ssPort) {
    // Only the first link reaches a listening server, which is why the test checks links[0]'s
    // delay. The JSON outbound gets a fresh free port, where nothing listens. The two trojan
    // entries cover an outbound without a tag and one without a server. The last three carry
    // credentials in the user part and in query parameters.
    return {namelessSsLink(ssPort),
            jsonSsOutbound(freePort()),
            json{{"type", "trojan"}, {"server", "127.0.0.1"}, {"server_port", 9}, {"password", kUntaggedPassword}}.dump(),
            json{{"type", "trojan"}, {"tag", "no server"}, {"password", kTrojanPassword}}.dump(),
            "vless://" + kVlessUuid + "@127.0.0.1:9?security=none#vless",
            "hysteria2://" + kHy2Password + "@127.0.0.1:9?obfs=salamander&obfs-password=" + kHy2ObfsPassword + "#hy2",
            "wireguard://" + kWgPrivateKey + "@127.0.0.1:9?publickey=peer&presharedkey=" + kWgPresharedKey + "#wg"};
}

// SOCKS5 with username and password, then CONNECT to the web server.
Socket socksConnectAs(std::uint16_t proxyPort, std::uint16_t webPort) {
    // Authenticates with the inbound's user rather than kSocksUser, so the inbound credentials
    // also pass through the connection path.
    Socket socket = Socket::connectTo(proxyPort);
    socket.sendAll(std::string("\x05\x01\x02", 3));
    EXPECT_EQ(socket.readExactly(2), std::string("\x05\x02", 2));
    // Each length is written as one byte, so both credentials must be shorter than 256 bytes for
    // the message to be well formed.
    socket.sendAll(std::string(1, '\x01') + char(kInboundUser.size()) + kInboundUser + char(kInboundPassword.size()) + kInboundPassword);
    EXPECT_EQ(socket.readExactly(2), std::string("\x01\x00", 2));
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request += char(webPort >> 8);
    request += char(webPort & 0xff);
    socket.sendAll(request);
    // With an IPv4 bound address the reply is exactly 10 bytes; byte 1 is the status, 0 for
    // success.
    const auto reply = socket.readExactly(10);
    EXPECT_TRUE(reply && (*reply)[1] == 0);
    return socket;
}

TEST(CoreLogSecrets, NoCredentialReachesAnyLogThroughDelayTestsFailedStartsOrConnections) {
    CoreLibrary &core = CoreLibrary::get();
    ASSERT_EQ(take(core.setup(baseDir().c_str(), baseDir().c_str(), "/tmp")), "");
    ThreadedHttpServer web;
    SsServer ss(kMethod, kSsPassword);

    // Delay tests: the full test and the TCP one, over share links and JSON outbounds.
    const std::vector<std::string> links = delayTestLinks(ss.port());
    // "links" is the list dumped to a JSON string rather than a JSON array, and the bearer value
    // is one more secret that must not appear in logs.
    const json request = {{"links", json(links).dump()}, {"probe_url", web.url("/generate_204")}, {"bearer", kBearer}};
    {
        Socket socket = openCommand(PingAll, request.dump());
        std::optional<std::string> frame;
        // The loop body is empty: frames are read until one is not "partial", or until the channel
        // yields nothing, which the assertion below catches.
        while ((frame = readFrame(socket)) && json::parse(*frame)["type"] == "partial") {
        }
        ASSERT_TRUE(frame) << "no final delay frame";
        // A positive delay for the nameless link proves that the full test really connected
        // through ss-server.
        EXPECT_GT(json::parse(*frame)["data"][links[0]]["delay"].get<int>(), 0) << *frame;
    }
    // The TCP delay test takes the bare list as its argument, without the probe URL or the bearer.
    ASSERT_TRUE(readFrame(openCommand(TcpPing, json(links).dump())));

    // Failed starts: a compact form whose every link is unusable, and a complete
    // configuration with a route to nowhere.
    const json compact = {{"routes", {{"direct", json::array()}, {"block", json::array()}}},
                          {"outboundsLinks", json::array({json{{"server", "127.0.0.1"}, {"password", kTrojanPassword}}.dump(),
                                                          "trojan://" + kUntaggedPassword + "@/"})},
                          {"clashApiToken", kClashSecret}};
    EXPECT_NE(take(core.start(compact.dump().c_str(), 0)), "");
    const std::uint16_t mixedPort = freePort();
    // mixedPort is reused by the successful start below, after this start has been refused.
    const std::string refused = take(core.startJson(secretConfig(mixedPort, ss.port(), "nowhere").dump().c_str(), 0));
    EXPECT_NE(refused.find("does not exist"), std::string::npos) << refused;

    // A connection through the nameless server, then stop.
    ASSERT_EQ(take(core.startJson(secretConfig(mixedPort, ss.port(), "mainSelector").dump().c_str(), 0)), "");
    {
        Socket tunnel = socksConnectAs(mixedPort, web.port());
        tunnel.sendAll("GET /blob/100 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_NE(tunnel.readToEnd().find("200 OK"), std::string::npos);
    }
    // Taken before stop, while the core is still running.
    const std::string streamLog = commandLogText();
    EXPECT_EQ(take(core.stop()), "");

    const std::string fileLog = readFileText(std::filesystem::path(baseDir()) / "singbox.log");
    const std::string errorLog = readFileText(std::filesystem::path(baseDir()) / "stderr.log");
    // The lines that would carry the secrets were written.
    for (const char *line : {"ping: ", "link skipped", "startJson: configuration", "invalid configuration", "outbound/shadowsocks[",
                             "sing-box started"}) {
        EXPECT_NE(fileLog.find(line), std::string::npos) << line;
        EXPECT_NE(streamLog.find(line), std::string::npos) << line;
    }
    EXPECT_NE(errorLog.find("invalid configuration"), std::string::npos);
    // Each secret is searched in all three outputs separately, so a failure names the secret and
    // the place where it appeared.
    for (const std::string &secret : kSecrets) {
        EXPECT_EQ(fileLog.find(secret), std::string::npos) << "singbox.log shows " << secret;
        EXPECT_EQ(errorLog.find(secret), std::string::npos) << "stderr.log shows " << secret;
        EXPECT_EQ(streamLog.find(secret), std::string::npos) << "the log command shows " << secret;
    }
}

}  // namespace
