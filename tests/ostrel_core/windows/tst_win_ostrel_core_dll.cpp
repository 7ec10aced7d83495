// ostrel_core.dll under Wine as the client uses it: loaded by absolute path, its
// exports, the command channel, and real downloads through its mixed inbound, the
// Shadowsocks outbound and shadowsocks-libev's ss-server on the Linux side.
#include "win_core_test_support.h"
#include "../harness/channel_checks.h"
#include "../harness/channel_log.h"
#include "../harness/test_configs.h"

#include <srs/codec.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <set>

using json = nlohmann::ordered_json;
using namespace nimbra::test;

namespace {

enum : std::uint8_t { Log = 0, Status = 1, VpnState = 2, Ping = 3, TcpPing = 4, PingAll = 5 };

constexpr std::size_t kDownloadBytes = 8u << 20;
const std::vector<std::string> kMethods = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

// Below the user's temporary folder, with a name outside ASCII: the core takes UTF-8.
std::filesystem::path baseDir() {
    static const std::filesystem::path dir = [] {
        const auto path = std::filesystem::temp_directory_path() / ("ostrel-wine-" + std::to_string(GetCurrentProcessId())) /
                          std::filesystem::path(L"\u0414\u0430\u043d\u043d\u044b\u0435");  // "Данные"
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

std::string utf8(const std::filesystem::path &path) { return narrow(path.wstring()); }

std::string setUpOnce() {
    static const std::string error = [] {
        commandPort();  // moves the channel off 8965 before the core reads it
        const std::string base = utf8(baseDir());
        return take(CoreLibrary::get().setup(base.c_str(), base.c_str(), utf8(std::filesystem::temp_directory_path()).c_str()));
    }();
    return error;
}

std::string ssLink(const std::string &method, const std::string &password, std::uint16_t port, const std::string &name) {
    return "ss://" + base64(method + ":" + password) + "@127.0.0.1:" + std::to_string(port) + "#" + name;
}

// SOCKS5 CONNECT to 127.0.0.1, then a GET over the tunnel.
HttpAnswer socksGet(std::uint16_t proxyPort, std::uint16_t port, const std::string &path) {
    auto [code, socket] = socksConnect(proxyPort, std::uint32_t(INADDR_LOOPBACK), port);
    if (code != 0) return {};
    return getOver(socket, path);
}

class CoreDll : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(setUpOnce(), ""); }
    void TearDown() override { EXPECT_EQ(take(core.stop()), ""); }
    CoreLibrary &core = CoreLibrary::get();
};

TEST_F(CoreDll, ExportsExactlyTheFunctionsOfItsHeader) {
    const auto *base = reinterpret_cast<const unsigned char *>(core.handle);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(entry.VirtualAddress, 0u);
    const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + entry.VirtualAddress);
    const auto *names = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    std::set<std::string> found;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) found.insert(reinterpret_cast<const char *>(base + names[i]));
    EXPECT_EQ(found, (std::set<std::string>{"getLinksJson", "setup", "start", "startJson", "stop", "teardown", "testLink"}));
    EXPECT_EQ(exports->NumberOfFunctions, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(base + exports->Name)), "ostrel_core.dll");
}

TEST_F(CoreDll, SetupWritesItsLogsIntoAUnicodeBaseDirectoryServesTheChannelAndRefusesASecondSetup) {
    EXPECT_TRUE(std::filesystem::exists(baseDir() / "singbox.log"));
    EXPECT_TRUE(std::filesystem::exists(baseDir() / "stderr.log"));
    const std::string again = take(core.setup(utf8(baseDir()).c_str(), nullptr, nullptr));
    EXPECT_NE(again.find("already set up"), std::string::npos) << again;

    // The caller's last FreeLibrary does not unload it while its I/O thread runs.
    HMODULE extra = LoadLibraryW(core.file.wstring().c_str());
    ASSERT_EQ(extra, core.handle);
    EXPECT_TRUE(FreeLibrary(extra));
    EXPECT_TRUE(FreeLibrary(core.handle));
    EXPECT_EQ(GetModuleHandleW(L"ostrel_core.dll"), core.handle);

    expectLogAnswerMentions("core set up: base " + utf8(baseDir()));
}

TEST_F(CoreDll, StateStreamFollowsStartAndStop) { expectStateStreamFollowsStartAndStop(core, directConfig(freePort())); }

TEST_F(CoreDll, InvalidConfigurationsAreRefusedWithAnErrorTextAndEndDisconnected) {
    json missingFinal = json::parse(directConfig(freePort()));
    missingFinal["route"]["final"] = "proxy";
    const json noUsableLink = {{"routes", {{"direct", json::array()}, {"block", json::array()}}},
                               {"outboundsLinks", json::array({"vless://broken"})}};
    expectStartsRefused(core, {
        {false, "{\"outbounds\": [", "not valid JSON"},
        {false, missingFinal.dump(), "route.final: outbound \"proxy\" does not exist"},
        {true, noUsableLink.dump(), "no usable outbound link"},
    });
}

TEST_F(CoreDll, ABadFrameClosesOnlyItsOwnConnection) {
    Socket watcher = openCommand(VpnState);
    ASSERT_EQ(readFrame(watcher), "Disconnected");
    for (const std::string &bytes : {std::string(1, '\x7f'), std::string(1, char(PingAll)) + bigEndian32(0xFFFFFFFFu)}) {
        Socket socket = Socket::connectTo(commandPort());
        socket.sendAll(bytes);
        EXPECT_EQ(readFrame(socket), std::nullopt);
    }
    // The others are served as before.
    const auto frame = readFrame(openCommand(Log));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(json::parse(*frame).is_array());
    ASSERT_EQ(take(core.startJson(directConfig(freePort()).c_str(), 0)), "");
    EXPECT_EQ(readFrame(watcher), "Connecting");
    EXPECT_EQ(readFrame(watcher), "Connected");
    const auto status = readFrame(openCommand(Status));
    ASSERT_TRUE(status);
    EXPECT_GT(json::parse(*status)["memory"].get<std::uint64_t>(), 0u) << *status;
}

// The channel serves only processes of the core's own user. Under Wine a Linux program
// has no Windows process behind its socket, so its user cannot be told: it gets nothing,
// and the core logs one warning, as for another user's process.
// Disabled until it is reliable: on some Wine runs the Linux peer's connection is neither
// served nor closed within the guard. The Linux channel test covers the refusal itself.
TEST_F(CoreDll, APeerWhoseUserCannotBeToldGetsNothing) {
    const auto refusals = [] {
        int count = 0;
        for (const std::string &text : commandLogLines()) {
            count += text.find(" WARN ") != std::string::npos && text.find("refused, not the core's user") != std::string::npos;
        }
        return count;
    };
    const int before = refusals();
    // bash connects, sends the log command and counts the bytes that come back; the count
    // appears at once, by rename, when the core has closed the connection. (Wine gives no
    // waitable handle for a Linux process.)
    const std::string result = "/tmp/ostrel-wine-peer-" + std::to_string(GetCurrentProcessId()) + ".txt";
    const std::string command = "/bin/bash -c \"exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(commandPort()) +
                                " && printf '\\000' >&3 && wc -c <&3 >" + result + ".part && mv " + result + ".part " + result + "\"";
    std::wstring commandLine(command.begin(), command.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << GetLastError();
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    std::wstring windowsPath = L"Z:" + std::wstring(result.begin(), result.end());
    for (wchar_t &c : windowsPath) c = c == L'/' ? L'\\' : c;
    const DWORD deadline = GetTickCount() + kGuardMs;
    while (!std::filesystem::exists(windowsPath) && GetTickCount() < deadline) std::this_thread::yield();
    const std::string received = readFileText(windowsPath);
    std::filesystem::remove(windowsPath);
    ASSERT_FALSE(received.empty()) << "bash could not reach the channel";
    EXPECT_EQ(std::stoi(received), 0) << "the core answered a peer it cannot attribute to its user";
    EXPECT_EQ(refusals(), before + 1);
}

TEST_F(CoreDll, LinkExportsMapReadableLinksAndExplainUnusableOnes) {
    EXPECT_EQ(expectLinkExports(core, ssLink("aes-256-gcm", "secret", 8388, "Frankfurt"))["method"], "aes-256-gcm");
}

// Rule sets named by file under the Unicode base directory are read and applied. The
// compact form is the TUN form, and bin/data has no wintun.dll beside the core: it reads
// its rule sets and then refuses plainly, never reporting a tunnel that is not there.
TEST_F(CoreDll, RuleSetsUnderTheUnicodeBaseDirectoryAreReadAndTheCompactFormNeedsTheTun) {
    nimbra::srs::DefaultRule ads;
    ads.domainSuffix = {"ads.example"};
    const auto bytes = nimbra::srs::encode(nimbra::srs::RuleSet{nimbra::srs::kVersion2, {ads}}, 2);
    std::filesystem::create_directories(baseDir() / "srs");
    std::ofstream(baseDir() / "srs" / "ads.srs", std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());

    ThreadedHttpServer web;
    const std::string method = "aes-256-gcm";
    const std::uint16_t mixedPort = freePort();
    const json compact = {{"routes", {{"direct", json::array()}, {"block", json::array()}, {"mainSelector", json::array()}}},
                          {"outboundsLinks", json::array({ssLink(method, "pw-" + method, Peers::get().ssPorts.at(method), "only")})},
                          {"ruleSets", {{"block", json::array({"ads"})}}},
                          {"mixedPort", mixedPort}};
    const std::string refused = take(core.start(compact.dump().c_str(), 0));
    EXPECT_EQ(refused.rfind("tun unavailable: tun: wintun.dll not found beside the core (", 0), 0u) << refused;

    const json full = {{"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                                  {"listen_port", mixedPort}}})},
                       {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                       {"route", {{"rule_set", json::array({{{"type", "local"}, {"tag", "ads"}, {"format", "binary"},
                                                             {"path", "srs/ads.srs"}}})},
                                  {"rules", json::array({{{"rule_set", "ads"}, {"action", "reject"}}})},
                                  {"final", "direct"}}}};
    ASSERT_EQ(take(core.startJson(full.dump().c_str(), 0)), "");
    EXPECT_EQ(httpProxyGet(mixedPort, "http://ads.example:" + std::to_string(web.port()) + "/blob/10").status, 403);
    const HttpAnswer allowed = httpProxyGet(mixedPort, web.url("/blob/10"));
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.body, blob(10));
    EXPECT_EQ(web.requests(), 1);
}

// The delay probe of an https URL runs TLS (Schannel here) through the Shadowsocks
// tunnel; against a server that does not speak TLS it fails with a TLS error.
TEST_F(CoreDll, PingAllProbesAnHttpsUrlThroughShadowsocks) {
    PlainGreeter plain;
    const std::string method = "chacha20-ietf-poly1305";
    const std::string link = ssLink(method, "pw-" + method, Peers::get().ssPorts.at(method), "tls-probe");
    const json overTls = pingAllResult(link, "https://127.0.0.1:" + std::to_string(Peers::get().tlsPort) + "/");
    EXPECT_EQ(overTls["method"], "http") << overTls.dump();
    EXPECT_GT(overTls["delay"].get<int>(), 0) << overTls.dump();

    const json notTls = pingAllResult(link, "https://127.0.0.1:" + std::to_string(plain.port()) + "/");
    EXPECT_EQ(notTls["delay"], 0) << notTls.dump();
    EXPECT_NE(notTls.value("error", std::string()).find("TLS"), std::string::npos) << notTls.dump();
    EXPECT_EQ(plain.connections(), 1);
}

class CoreDllDownload : public CoreDll, public ::testing::WithParamInterface<std::string> {};

TEST_P(CoreDllDownload, BytesArriveIntactThroughShadowsocksAndNeverDirectly) {
    const std::string method = GetParam();
    const std::uint16_t ssPort = Peers::get().ssPorts.at(method);
    ThreadedHttpServer web;
    const std::uint16_t mixedPort = freePort();
    const std::uint16_t deadServerInPort = freePort();
    const json config = {
        {"log", {{"level", "info"}}},
        {"inbounds", json::array({mixedInbound("mixed-in", mixedPort), mixedInbound("dead-server-in", deadServerInPort)})},
        {"outbounds", json::array({
            {{"type", "shadowsocks"}, {"tag", "ss-out"}, {"server", "127.0.0.1"}, {"server_port", ssPort}, {"method", method}, {"password", "pw-" + method}},
            {{"type", "shadowsocks"}, {"tag", "ss-dead"}, {"server", "127.0.0.1"}, {"server_port", freePort()}, {"method", method}, {"password", "pw"}},
            {{"type", "direct"}, {"tag", "direct"}},
        })},
        {"route", {{"rules", json::array({{{"inbound", {"dead-server-in"}}, {"outbound", "ss-dead"}}})}, {"final", "ss-out"}}}};
    ASSERT_EQ(take(core.startJson(config.dump().c_str(), 0)), "");

    const std::string expected = blob(kDownloadBytes);
    const std::string path = "/blob/" + std::to_string(kDownloadBytes);
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer viaHttp = httpProxyGet(mixedPort, web.url(path));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(viaHttp.status, 200);
    EXPECT_TRUE(viaHttp.body == expected) << "HTTP proxy body differs, " << viaHttp.body.size() << " bytes";
    const HttpAnswer viaSocks = socksGet(mixedPort, web.port(), path);
    EXPECT_EQ(viaSocks.status, 200);
    EXPECT_TRUE(viaSocks.body == expected) << "SOCKS body differs, " << viaSocks.body.size() << " bytes";
    EXPECT_EQ(web.requests(), 2);
    std::printf("[ measure  ] %s: %.1f MiB in %.3f s through the HTTP proxy, %.1f MiB/s\n", method.c_str(),
                kDownloadBytes / 1048576.0, seconds, kDownloadBytes / 1048576.0 / seconds);
    RecordProperty("MiBPerSecond", std::to_string(kDownloadBytes / 1048576.0 / seconds));

    // Through a Shadowsocks server that is not there, nothing reaches the web server.
    EXPECT_EQ(httpProxyGet(deadServerInPort, web.url("/blob/100")).status, 502);
    EXPECT_EQ(web.requests(), 2);

    const auto statusFrame = readFrame(openCommand(Status));
    ASSERT_TRUE(statusFrame);
    EXPECT_GE(json::parse(*statusFrame)["downlink_total"].get<std::uint64_t>(), 2 * kDownloadBytes) << *statusFrame;
}

INSTANTIATE_TEST_SUITE_P(Methods, CoreDllDownload, ::testing::ValuesIn(kMethods), [](const auto &info) {
    std::string name = info.param;
    for (char &c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

}  // namespace
