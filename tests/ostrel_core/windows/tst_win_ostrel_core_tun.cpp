// The core's TUN inbound on Windows, under Wine, inside the network namespace that
// with_tun_namespace made. ostrel_core.dll here is the test build in tun_core/ (the same
// core with its IP helper and filtering calls recorded, as Wine has none), loaded by
// absolute path as the client loads the real one, with the stand-in wintun.dll beside it.
// The stand-in's wire ends at a real TUN device of the namespace, whose kernel plays the
// Windows one: what a program sends into the adapter is NAT'd by the core's system stack
// to its listener on 172.19.0.1 for real, leaves the core as Shadowsocks to ss-server, and
// the answer comes back the same way.
#include "win_core_test_support.h"
#include "../harness/channel_log.h"
#include "wintun_standin/wintun_standin.h"

#include <nlohmann/json.hpp>

#include <cstdio>

using json = nlohmann::ordered_json;
using namespace nimbra::test;

namespace {

enum : std::uint8_t { Status = 1, VpnState = 2 };

constexpr const char *kInterface = "wtun0";
constexpr std::uint32_t kTunAddress = 0xAC130001;  // 172.19.0.1, the adapter's address
constexpr std::uint32_t kFarSide = 0x0A630001;     // 10.99.0.1, reached only through wtun0 from kTunAddress
constexpr std::size_t kDownloadBytes = 4u << 20;
// The largest UDP payload inside the adapter's MTU of 1400 without fragments.
constexpr std::size_t kLargestDatagram = 1400 - 20 - 8;

const char *skipReason() { return std::getenv("OSTREL_TEST_TUN_SKIP"); }

std::filesystem::path coreDir() { return programDir() / "tun_core"; }

CoreLibrary &core() {
    static CoreLibrary library = CoreLibrary::load(coreDir() / "ostrel_core.dll");
    return library;
}

// The stand-in is the module the core loaded from beside itself; loading it by the same
// path gives the same module.
FARPROC standinExport(const char *name) {
    static const HMODULE module = LoadLibraryW((coreDir() / "wintun.dll").wstring().c_str());
    if (!module) throw std::runtime_error("cannot load the stand-in wintun.dll: " + std::to_string(GetLastError()));
    FARPROC address = GetProcAddress(module, name);
    if (!address) throw std::runtime_error(std::string("the stand-in lacks ") + name);
    return address;
}

WintunStandinState standinState() {
    const auto get = reinterpret_cast<WintunStandinGetStateFunction>(reinterpret_cast<void (*)()>(standinExport("WintunStandinGetState")));
    WintunStandinState state{};
    get(&state);
    return state;
}

// The IP helper and filtering calls the core made since the last read, one a line.
std::string recordedNetCalls() {
    FARPROC address = GetProcAddress(core().handle, "ostrelTestNetCalls");
    if (!address) throw std::runtime_error("the core in tun_core/ is not the test build");
    return take(reinterpret_cast<char *(*)()>(reinterpret_cast<void (*)()>(address))());
}

void setEnvironment(const wchar_t *name, const wchar_t *value) { SetEnvironmentVariableW(name, value); }

std::string baseDir() {
    static const std::string dir = [] {
        const auto path = std::filesystem::temp_directory_path() / ("ostrel-wine-tun-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(path);
        return narrow(path.wstring());
    }();
    return dir;
}

std::string tunConfig() {
    const char *port = std::getenv("OSTREL_TEST_SS_PORT");
    return json{{"log", {{"level", "debug"}}},
                {"inbounds", json::array({{{"type", "tun"},
                                           {"tag", "tun-in"},
                                           {"interface_name", kInterface},
                                           {"address", json::array({"172.19.0.1/30"})},
                                           {"mtu", 1400},
                                           {"auto_route", false},
                                           {"stack", "system"}}})},
                {"outbounds", json::array({{{"type", "shadowsocks"},
                                            {"tag", "proxy"},
                                            {"server", "127.0.0.1"},
                                            {"server_port", port ? std::atoi(port) : 0},
                                            {"method", "aes-256-gcm"},
                                            {"password", "pw-aes-256-gcm"}}})},
                {"route", {{"final", "proxy"}}}}
        .dump();
}

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(address);
    out.sin_port = htons(port);
    return out;
}

// A socket bound to the adapter's address, which the namespace routes into wtun0 for the
// far side's addresses.
Socket tunnelSocket(int type) {
    Socket socket(openSocket(AF_INET, type));
    const sockaddr_in local = ipv4(kTunAddress, 0);
    if (::bind(socket.handle(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        throw std::runtime_error("cannot bind to 172.19.0.1: " + std::to_string(WSAGetLastError()));
    }
    socket.guard();
    return socket;
}

Socket connectThroughTunnel(std::uint16_t port) {
    Socket socket = tunnelSocket(SOCK_STREAM);
    // Non-blocking while connecting, so a path that drops the handshake fails within the guard.
    u_long nonBlocking = 1;
    ioctlsocket(socket.handle(), FIONBIO, &nonBlocking);
    const sockaddr_in remote = ipv4(kFarSide, port);
    ::connect(socket.handle(), reinterpret_cast<const sockaddr *>(&remote), sizeof remote);
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket.handle(), &writable);
    FD_SET(socket.handle(), &failed);
    timeval guard{kGuardSeconds, 0};
    if (select(0, nullptr, &writable, &failed, &guard) != 1 || FD_ISSET(socket.handle(), &failed)) {
        throw std::runtime_error("connecting through the tunnel to 10.99.0.1 failed or timed out");
    }
    nonBlocking = 0;
    ioctlsocket(socket.handle(), FIONBIO, &nonBlocking);
    return socket;
}

// Sends every datagram back to where it came from, on the far side.
class UdpEcho {
public:
    UdpEcho() : socket_(openSocket(AF_INET, SOCK_DGRAM)) {
        const sockaddr_in address = ipv4(kFarSide, 0);
        if (::bind(socket_.handle(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind the echo to 10.99.0.1: " + std::to_string(WSAGetLastError()));
        }
        port_ = socket_.localPort();
        thread_ = std::thread([this] {
            char buffer[65536];
            while (true) {
                sockaddr_in from{};
                int length = sizeof from;
                const int size = recvfrom(socket_.handle(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
                if (size < 0) return;
                sendto(socket_.handle(), buffer, size, 0, reinterpret_cast<const sockaddr *>(&from), length);
            }
        });
    }
    ~UdpEcho() {
        socket_.close();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    Socket socket_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

class CoreTun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (skipReason()) return;
        startSockets();
        commandPort();  // moves the channel off 8965 before the core reads it
        ASSERT_EQ(take(core().setup(baseDir().c_str(), baseDir().c_str(), nullptr)), "");
    }
    void SetUp() override {
        if (const char *reason = skipReason()) GTEST_SKIP() << reason;
    }
    void TearDown() override {
        if (!skipReason()) {
            EXPECT_EQ(take(core().stop()), "");
        }
    }
};

TEST_F(CoreTun, DownloadsAndEchoesThroughTheAdapterAndShadowsocksAndRemovesTheAdapterOnStop) {
    Socket watcher = openCommand(VpnState);
    ASSERT_EQ(readFrame(watcher), "Disconnected");
    const auto createdBefore = standinState().adaptersCreated;
    recordedNetCalls();
    // The start proves the capture path through the adapter and the namespace's kernel.
    ASSERT_EQ(take(core().startJson(tunConfig().c_str(), 0)), "");
    EXPECT_EQ(readFrame(watcher), "Connecting");
    EXPECT_EQ(readFrame(watcher), "Connected");

    const WintunStandinState running = standinState();
    EXPECT_EQ(running.adaptersCreated, createdBefore + 1);
    EXPECT_EQ(running.adaptersOpen, 1);
    EXPECT_EQ(running.sessionsOpen, 1);
    EXPECT_EQ(std::wstring(running.lastName), L"wtun0");
    EXPECT_EQ(std::wstring(running.lastTunnelType), L"Nimbra");
    // The adapter gets the inbound's address and MTU; without auto_route nothing is routed.
    const std::string calls = recordedNetCalls();
    EXPECT_NE(calls.find("address 172.19.0.1/30 on wtun0\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("interface ipv4 mtu 1400 on wtun0\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("route add"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("filter"), std::string::npos) << calls;

    ThreadedHttpServer web("10.99.0.1");
    {
        Socket client = connectThroughTunnel(web.port());
        client.sendAll("GET /blob/" + std::to_string(kDownloadBytes) + " HTTP/1.1\r\nHost: 10.99.0.1\r\nConnection: close\r\n\r\n");
        const auto started = std::chrono::steady_clock::now();
        const std::string raw = client.readToEnd();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::size_t body = raw.find("\r\n\r\n");
        ASSERT_EQ(raw.rfind("HTTP/1.1 200 ", 0), 0u) << raw.substr(0, 200);
        ASSERT_NE(body, std::string::npos);
        EXPECT_TRUE(raw.compare(body + 4, std::string::npos, blob(kDownloadBytes)) == 0)
            << "body differs, " << raw.size() - body - 4 << " bytes";
        std::printf("[ measure  ] %.1f MiB through the adapter and Shadowsocks in %.3f s\n", kDownloadBytes / 1048576.0, seconds);
    }
    EXPECT_EQ(web.requests(), 1);

    UdpEcho echo;
    Socket udp = tunnelSocket(SOCK_DGRAM);
    for (const std::size_t size : {std::size_t(1), std::size_t(512), kLargestDatagram}) {
        std::string datagram(size, '\0');
        for (std::size_t i = 0; i < size; ++i) datagram[i] = static_cast<char>('a' + (i + size) % 26);
        const sockaddr_in to = ipv4(kFarSide, echo.port());
        ASSERT_EQ(sendto(udp.handle(), datagram.data(), static_cast<int>(size), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  static_cast<int>(size));
        std::string answer(65536, '\0');
        sockaddr_in from{};
        int length = sizeof from;
        const int got = recvfrom(udp.handle(), answer.data(), static_cast<int>(answer.size()), 0, reinterpret_cast<sockaddr *>(&from), &length);
        ASSERT_EQ(got, static_cast<int>(size)) << "no echo of " << size << " bytes: " << WSAGetLastError();
        answer.resize(static_cast<std::size_t>(got));
        EXPECT_EQ(answer, datagram);
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), kFarSide);
        EXPECT_EQ(ntohs(from.sin_port), echo.port());
    }

    // Both went through the core's Shadowsocks outbound, not around it.
    const std::string log = commandLogText();
    EXPECT_NE(log.find("inbound/tun[tun-in]: outbound/shadowsocks[proxy]: outbound connection to 10.99.0.1:" + std::to_string(web.port())),
              std::string::npos) << log;
    EXPECT_NE(log.find("inbound/tun[tun-in]: match final => outbound/shadowsocks[proxy] (udp)"), std::string::npos) << log;
    const auto status = readFrame(openCommand(Status));
    ASSERT_TRUE(status);
    EXPECT_GE(json::parse(*status)["downlink_total"].get<std::uint64_t>(), kDownloadBytes) << *status;

    // Stopping ends the session and closes the adapter, which removes it.
    ASSERT_EQ(take(core().stop()), "");
    EXPECT_EQ(readFrame(watcher), "Disconnecting");
    EXPECT_EQ(readFrame(watcher), "Disconnected");
    EXPECT_EQ(standinState().sessionsOpen, 0);
    EXPECT_EQ(standinState().adaptersOpen, 0);
}

TEST_F(CoreTun, AnAdapterWindowsWillNotCreateFailsTheStartAsTunUnavailable) {
    struct Case {
        const wchar_t *error;
        std::string expected;
    };
    for (const Case &c : std::vector<Case>{
             {L"5", "tun unavailable: tun: creating the Wintun adapter wtun0 needs administrator rights"},
             {L"1168", "tun unavailable: tun: cannot create the Wintun adapter wtun0: "},
         }) {
        setEnvironment(L"OSTREL_TEST_WINTUN_CREATE_ERROR", c.error);
        Socket watcher = openCommand(VpnState);
        ASSERT_EQ(readFrame(watcher), "Disconnected");
        const std::string error = take(core().startJson(tunConfig().c_str(), 0));
        setEnvironment(L"OSTREL_TEST_WINTUN_CREATE_ERROR", nullptr);
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
        EXPECT_EQ(readFrame(watcher), "Connecting");
        EXPECT_EQ(readFrame(watcher), "Disconnected");
        EXPECT_EQ(standinState().adaptersOpen, 0);
        EXPECT_EQ(standinState().sessionsOpen, 0);
    }
}

// Wintun reports a vanished adapter as the end of its ring: the core says the tunnel was
// lost and stops the configuration, leaving no adapter behind.
TEST_F(CoreTun, AnAdapterThatGoesAwayWhileConnectedEndsTheTunnel) {
    Socket watcher = openCommand(VpnState);
    ASSERT_EQ(readFrame(watcher), "Disconnected");
    ASSERT_EQ(take(core().startJson(tunConfig().c_str(), 0)), "");
    EXPECT_EQ(readFrame(watcher), "Connecting");
    EXPECT_EQ(readFrame(watcher), "Connected");

    reinterpret_cast<WintunStandinCutWireFunction>(reinterpret_cast<void (*)()>(standinExport("WintunStandinCutWire")))();
    EXPECT_EQ(readFrame(watcher), "Disconnecting");
    EXPECT_EQ(readFrame(watcher), "Disconnected");
    const std::string log = commandLogText();
    EXPECT_NE(log.find("tunnel lost: reading from wtun0 failed"), std::string::npos) << log;
    EXPECT_EQ(standinState().sessionsOpen, 0);
    EXPECT_EQ(standinState().adaptersOpen, 0);
}

}  // namespace
