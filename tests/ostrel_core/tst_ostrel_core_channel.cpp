// The core as the client sees it: the library opened with dlopen, its six exports, and
// the command channel on 127.0.0.1:8965.
#include "core_test_support.h"
#include "harness/channel_checks.h"
#include "harness/channel_log.h"
#include "harness/test_configs.h"
#include "proc_net_tcp.h"

#include <grp.h>
#include <pwd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <random>
#include <set>

using json = nlohmann::ordered_json;
using namespace nimbra::test;

namespace {

// Command codes sent as the first byte of each request. Where a request carries an argument, a
// 4-byte big-endian length and the argument bytes follow. Bytes outside this set, such as 0x7f and
// 0x7e below, are unknown commands.
enum : std::uint8_t { Log = 0, Status = 1, VpnState = 2, Ping = 3, TcpPing = 4, PingAll = 5 };

std::string baseDir() {
    // The lambda runs once, on the first call, so every test and every setup call in the process
    // share this one directory. mkdtemp fills in the XXXXXX part of the buffer in place.
    static const std::string dir = [] {
        char pattern[] = "/tmp/ostrel-channel-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

// The fragment after '#' becomes the outbound's tag: the link exports test expects "Frankfurt"
// back as "tag", and tcpPing keys its answer by this name.
std::string ssLink(std::uint16_t port, const std::string &name) {
    // SIP002 with base64url("chacha20-ietf-poly1305:secret")
    return "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@127.0.0.1:" + std::to_string(port) + "#" + name;
}

std::string vlessLink(std::uint16_t port, const std::string &name) {
    // security=none keeps the link plain, so a TCP connect to the local port is all a delay test
    // can measure.
    return "vless://6c2a4c8e-6d2b-4f57-9d4b-5f0f6e3c2a11@127.0.0.1:" + std::to_string(port) + "?security=none#" + name;
}

// A vmess link as services hand them out (TLS over WebSocket, a flag and a city in its
// name), pointing at a local port.
std::string vmessLink(int index, std::uint16_t port) {
    char id[40];
    // The UUID is built from the index so that every link differs. For index 1 the last group is
    // 7919 printed as 12 hex digits, "000000001eef", giving 36 characters, which fit the 40-byte
    // buffer with its terminator.
    std::snprintf(id, sizeof id, "%08x-5b1e-4d6a-9c2f-%012x", index, index * 7919);
    // index % 500 cycles the host through 500 names, so index 1234 gets the same host as index
    // 234.
    const std::string host = "de-fra-" + std::to_string(index % 500) + ".edge.nimbra-example.net";
    const json body = {{"v", "2"}, {"ps", "\U0001F1E9\U0001F1EA Germany, Frankfurt #" + std::to_string(index)},
                       {"add", "127.0.0.1"}, {"port", std::to_string(port)}, {"id", id}, {"aid", "0"}, {"scy", "auto"},
                       {"net", "ws"}, {"type", "none"}, {"host", host}, {"path", "/vmess-ws"}, {"tls", "tls"},
                       {"sni", host}, {"alpn", "h2,http/1.1"}, {"fp", "chrome"}};
    // The dumped JSON is base64-encoded behind the scheme, which is the usual shape of a vmess
    // link.
    return "vmess://" + base64(body.dump());
}

// The delay-test request exactly as the client frames it.
std::string clientPingAllRequest(const std::vector<std::string> &links, const std::string &probeUrl) {
    // "links" and "group_names" are JSON arrays dumped to strings inside the outer object, so the
    // core must parse them a second time. "port" is a number here, while the vmess "port" above is
    // a string.
    return json{{"group_names", "[\"mainSelector\"]"}, {"probe_url", probeUrl}, {"links", json(links).dump()},
                {"bearer", "0b9d4c1e-3f5a-4e6b-8c7d-9e0f1a2b3c4d"}, {"port", 16756}, {"force_background_box", false},
                {"auto_detect_interface", false}, {"keepalive", true}}
        .dump();
}

#if defined(__SANITIZE_ADDRESS__)
// Declared here by hand so the purge call below links without including the sanitizer's headers.
extern "C" void __sanitizer_purge_allocator();
#endif

// This process's resident memory; the core runs inside it. AddressSanitizer keeps freed
// blocks aside (up to 256 MiB) before it reuses them, which would count every allocation
// ever made: it hands them back first.
std::uint64_t residentBytes() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
    // The kernel writes the process's figures here, one "Name: value" line each.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value after "VmRSS:" is in kB. stoull skips the leading spaces and stops at " kB",
        // so "VmRSS:   12345 kB" yields 12345 × 1024 = 12,641,280 bytes.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    throw std::runtime_error("no VmRSS in /proc/self/status");
}

// Whether the core has closed this connection, without waiting for it.
bool closedByCore(const Socket &socket) {
    char byte;
    // MSG_PEEK leaves any byte in the buffer, and MSG_DONTWAIT returns at once instead of blocking
    // on an open, idle connection.
    const ssize_t got = ::recv(socket.handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    // 0 is an orderly end of stream, and an error other than "would block" means a reset or
    // similar. EAGAIN means open with nothing to read. A readable byte also counts as open, since
    // got is 1.
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The core's ends of the connections from these client ports, as the kernel lists them.
std::vector<nimbra::ostrel::ProcNetTcpEntry> coreEnds(const std::set<std::uint16_t> &clientPorts) {
    // Only /proc/net/tcp is read, so only IPv4 sockets are listed.
    std::vector<nimbra::ostrel::ProcNetTcpEntry> ends;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        // Lines the parser rejects, such as the column header, come back empty and are skipped.
        const auto entry = nimbra::ostrel::parseProcNetTcpLine(line);
        // The core's end is the one whose local port is the command port; the client's own ends
        // have the client port as local port and fall outside this filter.
        if (entry && entry->local.port == commandPort() && clientPorts.count(entry->remote.port)) ends.push_back(*entry);
    }
    return ends;
}

// Waits until the kernel shows every core end of these connections settled (the bound
// only guards against a hang), then puts two `log` round trips behind whatever the core's
// I/O thread queued meanwhile.
bool waitForCoreEnds(const std::set<std::uint16_t> &clientPorts,
                     const std::function<bool(const nimbra::ostrel::ProcNetTcpEntry &)> &settled) {
    // The deadline is three times kGuardSeconds, and reaching it returns false instead of spinning
    // forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGuardSeconds * 3);
    while (true) {
        const auto ends = coreEnds(clientPorts);
        // all_of is true for an empty list, so connections that have vanished from the table count
        // as settled.
        if (std::all_of(ends.begin(), ends.end(), settled)) break;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Busy-waits by yielding, because the kernel gives no notification when these table
        // entries change.
        std::this_thread::yield();
    }
    for (int i = 0; i < 2; ++i) {
        // Each Log command goes out on a fresh connection. A missing frame means the channel no
        // longer answers, and the wait fails.
        if (!readFrame(openCommand(Log))) return false;
    }
    return true;
}

// The socket state code in the table's "st" column for CLOSE_WAIT. A core end still in that state
// has seen the client close but has not closed its own side yet.
constexpr std::uint8_t kCloseWait = 0x08;

// A local account made for one test (useradd) and removed after it (userdel), also when
// the test fails.
class ThrowawayUser {
public:
    // Without root the constructor only records a skip reason and leaves name_ empty, so the
    // destructor does nothing.
    ThrowawayUser() {
        if (geteuid() != 0) {
            skipReason_ = "making a local account needs root";
            return;
        }
        std::random_device random;
        char name[32];
        // random() gives 32 bits, printed as 8 hex digits, making a 20-character name that fits
        // the buffer.
        std::snprintf(name, sizeof name, "nimbra-chan-%08x", random());
        const std::string command = std::string("useradd --system --no-create-home --no-user-group --shell /usr/sbin/nologin ") +
                                    name + " >/dev/null 2>&1";
        // A non-zero status from system() means useradd failed or could not run. No account exists
        // then, so name_ stays empty.
        if (std::system(command.c_str()) != 0) {
            skipReason_ = "useradd could not make an account";
            return;
        }
        // name_ is set before the lookup, so an account that exists but cannot be looked up is
        // still removed by the destructor.
        name_ = name;
        const passwd *entry = getpwnam(name);
        if (!entry) {
            skipReason_ = "the account made by useradd cannot be looked up";
            return;
        }
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
    }
    ~ThrowawayUser() {
        // Output is discarded and the result ignored, because a destructor has nowhere to report a
        // failed removal.
        if (!name_.empty()) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    // Copying is deleted so the one account is removed exactly once.
    ThrowawayUser(const ThrowawayUser &) = delete;
    ThrowawayUser &operator=(const ThrowawayUser &) = delete;

    const std::string &skipReason() const { return skipReason_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    std::string skipReason_;
    // These stay 0 when skipReason_ is set, so callers must check skipReason() before using them.
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// What a client in a child process got from the channel: it sent `request` and read
// until the core closed.
struct ChildClient {
    int failedStep = 0;  // 0: none; 1: switching the user; 2: connecting
    // The child's local (ephemeral) port, which the core logs as the peer; it is 0 when connecting
    // failed.
    std::uint16_t port = 0;
    // The total bytes read before the core closed, a read failed, or the receive timeout ran out.
    long received = 0;
};

// Runs the client in a child process, as `user` (uid, gid) when given. Between fork and
// exit the child makes system calls only.
ChildClient runChildClient(const std::string &request, std::optional<std::pair<uid_t, gid_t>> user) {
    int result[2];
    // The pipe carries the ChildClient struct back as raw bytes, which works because it holds only
    // plain integers.
    if (pipe(result) != 0) throw std::runtime_error("pipe");
    // The address is built before fork. The child then only copies it, so it needs nothing beyond
    // system calls after forking from a process where the core's threads run.
    const sockaddr_in core = [] {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(commandPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(result[0]);
        ChildClient answer;
        // setgroups needs the root rights still held, so it comes first. The gid must be changed
        // before the uid, because once the uid is dropped the process can no longer change its
        // gid. The || chain stops at the first failing call.
        if (user && (setgroups(0, nullptr) != 0 || setresgid(user->second, user->second, user->second) != 0 ||
                     setresuid(user->first, user->first, user->first) != 0)) {
            answer.failedStep = 1;
        } else {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            timeval guard{kGuardSeconds, 0};
            // The receive timeout bounds the read loop below, so a core that neither answers nor
            // closes cannot hang the child.
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&core), sizeof core) != 0) {
                answer.failedStep = 2;
            } else {
                sockaddr_in local{};
                socklen_t length = sizeof local;
                // getsockname reports the ephemeral port the kernel picked for this connection.
                getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
                answer.port = ntohs(local.sin_port);
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                char buffer[4096];
                // The loop ends at end of stream (0), on an error, or when the timeout makes recv
                // return -1.
                ssize_t got;
                while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.received += got;
            }
        }
        (void)!::write(result[1], &answer, sizeof answer);
        // _exit skips the atexit handlers and static destructors copied from the parent, which
        // belong to the parent's test run and the loaded core.
        _exit(0);
    }
    ::close(result[1]);
    ChildClient answer;
    // Anything short of a full struct means the child died or wrote nothing, which is reported
    // after the child is reaped.
    const bool read = ::read(result[0], &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
    ::close(result[0]);
    int status = 0;
    // Reaping the child keeps it from staying a zombie; its exit status is not used.
    waitpid(pid, &status, 0);
    if (!read) throw std::runtime_error("the child client reported nothing");
    return answer;
}

class CoreChannel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite's setup runs twice and records both error strings, because setup happens once
        // per process and the results are checked by the first test.
        CoreLibrary &core = CoreLibrary::get();
        // The fixed port taken by someone else: setup says so and can be tried again.
        {
            // The listener holds the command port only until the end of this block. The second
            // setup call therefore finds the port free, which shows that a failed setup can be
            // retried.
            const Listener blocker("127.0.0.1", commandPort(), 1);
            takenPortError = take(core.setup(baseDir().c_str(), baseDir().c_str(), "/tmp"));
        }
        firstSetupError = take(core.setup(baseDir().c_str(), baseDir().c_str(), "/tmp"));
    }
    // Each test ends with the core stopped. stop() on an idle core returns an empty error too, as
    // the state stream test checks.
    void TearDown() override { EXPECT_EQ(take(CoreLibrary::get().stop()), ""); }

    // Shared by all tests; they are filled once in SetUpTestSuite.
    static inline std::string takenPortError;
    static inline std::string firstSetupError;
    CoreLibrary &core = CoreLibrary::get();
};

TEST_F(CoreChannel, SetupReportsATakenPortServesAfterwardsAndRefusesASecondSetup) {
    // The error must name the address that could not be bound.
    EXPECT_NE(takenPortError.find("127.0.0.1:" + std::to_string(commandPort())), std::string::npos) << takenPortError;
    EXPECT_EQ(firstSetupError, "");
    // A setup after a successful one must be refused, not repeated.
    const std::string again = take(core.setup(baseDir().c_str(), baseDir().c_str(), "/tmp"));
    EXPECT_NE(again.find("already set up"), std::string::npos) << again;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(baseDir()) / "singbox.log"));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(baseDir()) / "stderr.log"));
}

// Covers the Log command end to end: the recent lines must include the setup message written
// earlier.
TEST_F(CoreChannel, LogCommandAnswersOneFrameOfTheRecentLinesAndCloses) { expectLogAnswerMentions("core set up"); }

TEST_F(CoreChannel, StateStreamFollowsStartAndStopForEveryWatcher) {
    // Runs a start and a stop while one or more watchers follow the VpnState stream.
    expectStateStreamFollowsStartAndStop(core, directConfig(freePort()));
    // Stopping an idle core is no error and announces nothing.
    EXPECT_EQ(take(core.stop()), "");
}

TEST_F(CoreChannel, InvalidConfigurationsAreRefusedWithTheirFirstProblemAndEndDisconnected) {
    const std::uint16_t port = freePort();
    json missingFinal = json::parse(directConfig(port));
    // No outbound in directConfig has the tag "proxy", so the route's final target is dangling.
    missingFinal["route"]["final"] = "proxy";
    json missingRuleSet = json::parse(directConfig(port));
    // The rule set points at a file that does not exist under the base directory.
    missingRuleSet["route"]["rule_set"] = json::array({{{"type", "local"}, {"tag", "ads"}, {"format", "binary"}, {"path", "srs/nowhere.srs"}}});
    json badPort = json::parse(directConfig(port));
    // 70000 is above the largest TCP port, 65535.
    badPort["inbounds"][0]["listen_port"] = 70000;
    // Both links are unusable, so after skipping them the compact form is left with no outbound at
    // all.
    const json noUsableLink = {{"routes", {{"direct", json::array()}, {"block", json::array()}}},
                               {"outboundsLinks", json::array({"vless://broken", "garbage"})}};
    // Judging by the cases, the leading flag marks input given in the compact form. Each expected
    // text is the first problem the start must report.
    expectStartsRefused(core, {
        {false, "{\"outbounds\": [", "not valid JSON"},
        {false, missingFinal.dump(), "route.final: outbound \"proxy\" does not exist"},
        {false, missingRuleSet.dump(), "route.rule_set[0].path: file \"srs/nowhere.srs\" does not exist"},
        {false, badPort.dump(), "inbounds[0].listen_port: invalid port 70000"},
        {true, noUsableLink.dump(), "no usable outbound link"},
        {true, "[1, 2]", "compact configuration must be a JSON object"},
    });
}

TEST_F(CoreChannel, CompactConfigurationStartsFromShareLinks) {
    const std::uint16_t mixedPort = freePort();
    const json compact = {{"remoteDns", "1.1.1.1"},
                          {"routes", {{"direct", json::array({"example.org"})}, {"block", json::array()}, {"mainSelector", json::array()}}},
                          {"outboundsLinks", json::array({ssLink(8388, "first"), "not a link", vlessLink(443, "second")})},
                          {"logLevel", "debug"},
                          {"mixedPort", mixedPort}};
    Socket watcher = openCommand(VpnState);
    // The first frame on a new watcher is the current state, so it must be Disconnected before the
    // start.
    ASSERT_EQ(readFrame(watcher), "Disconnected");
    const std::string error = take(core.start(compact.dump().c_str(), 0));
    EXPECT_EQ(readFrame(watcher), "Connecting");
    // The log is read once, after start returns, so both branches below see the same text.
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
        // Every listed key must be present and numeric; the value itself is not checked.
        EXPECT_TRUE(status.contains(key) && status[key].is_number()) << key;
    }
    EXPECT_EQ(status["traffic_available"], true);
}

TEST_F(CoreChannel, TcpPingAndPingMeasureConnectDelays) {
    ThreadedHttpServer server;
    // freePort() gives a port nothing listens on, so connecting to it must fail.
    const std::uint16_t closed = freePort();
    Socket socket = openCommand(TcpPing, json::array({vlessLink(server.port(), "up"), vlessLink(closed, "down")}).dump());
    const auto frame = readFrame(socket);
    ASSERT_TRUE(frame);
    const json delays = json::parse(*frame);
    ASSERT_TRUE(delays.contains("up") && delays.contains("down")) << *frame;
    // Delays come back as decimal strings keyed by tag. A reachable target gives a positive
    // number.
    EXPECT_GT(std::stoi(delays["up"].get<std::string>()), 0);
    // An unreachable target gives the string "0", not an error.
    EXPECT_EQ(delays["down"], "0");

    // Ping without an argument only answers "pong"; with a host:port argument it returns the
    // connect delay.
    EXPECT_EQ(readFrame(openCommand(Ping)), "pong");
    const auto delay = readFrame(openCommand(Ping, "127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(delay);
    EXPECT_GT(std::stoi(*delay), 0);
}

TEST_F(CoreChannel, PingAllSendsPartialFramesThenOneFinalFrameKeyedByLink) {
    ThreadedHttpServer probeTarget;
    SsServer ssServer("chacha20-ietf-poly1305", "secret");
    // Four outcomes: "carried" goes through a real ss-server; "tcp-only" points at a plain HTTP
    // server that is no vless server, so only its TCP connect can succeed; "dead" has no listener;
    // "garbage" is no link at all.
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
    // Partial frames can come in any number before the final one. The loop ends at the first frame
    // whose type is not "partial".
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
    // The core closes the stream right after the final frame.
    EXPECT_TRUE(socket.closedByPeer());
    EXPECT_GE(partialFrames, 1);
    // The final frame repeats every key seen in a partial one; the keys are the full links as
    // sent, not their tags.
    for (const std::string &key : partialKeys) EXPECT_TRUE(final.contains(key)) << key;
    for (const std::string &link : links) ASSERT_TRUE(final.contains(link)) << link;
    EXPECT_EQ(final[links[0]]["method"], "http");
    EXPECT_GT(final[links[0]]["delay"].get<int>(), 0);
    EXPECT_EQ(final[links[1]]["method"], "tcp");
    EXPECT_GT(final[links[1]]["delay"].get<int>(), 0);
    // A dead link and an unparsable string both end up with delay 0 in the final result.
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
    // The key and certificate are written under the suite's temporary directory, made fresh for
    // this test.
    const std::string dir = baseDir() + "/tls";
    std::filesystem::create_directories(dir);
    // sh generates a throwaway self-signed P-256 certificate first and then execs s_server, so the
    // child process is the TLS server itself. -www makes it answer HTTP requests.
    ChildProcess tls({"sh", "-c",
                      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost -keyout " +
                          dir + "/k.pem -out " + dir + "/c.pem 2>/dev/null && exec openssl s_server -accept 127.0.0.1:" +
                          std::to_string(tlsPort) + " -cert " + dir + "/c.pem -key " + dir + "/k.pem -www"});
    // s_server prints ACCEPT once it listens, so probing before that line would race the server's
    // start.
    ASSERT_TRUE(tls.waitForLine("ACCEPT")) << tls.output();

    // A server that answers in plain text on the port where the probe expects a TLS handshake.
    PlainGreeter plain;

    const std::string link = ssLink(ssServer.port(), "tls-probe");
    // Both probes use the same ss link; only the target URL differs.
    const json overTls = pingAllResult(link, "https://127.0.0.1:" + std::to_string(tlsPort) + "/");
    EXPECT_EQ(overTls["method"], "http") << overTls.dump();
    EXPECT_GT(overTls["delay"].get<int>(), 0) << overTls.dump();
    const json notTls = pingAllResult(link, "https://127.0.0.1:" + std::to_string(plain.port()) + "/");
    EXPECT_EQ(notTls["delay"], 0) << notTls.dump();
    // value() yields an empty string when "error" is absent, so find() then returns npos and the
    // check fails.
    EXPECT_NE(notTls.value("error", std::string()).find("TLS"), std::string::npos) << notTls.dump();
}

TEST_F(CoreChannel, MalformedRequestsCloseOnlyTheirOwnConnection) {
    struct Case {
        const char *name;
        std::string bytes;
        // The expected frame is empty when the core must close without answering.
        std::optional<std::string> expectedFrame;  // nothing: closed without a frame
    };
    const std::vector<Case> cases = {
        {"unknown command", std::string(1, '\x7f'), std::nullopt},
        {"length over the limit", std::string(1, char(PingAll)) + bigEndian32(0xFFFFFFFFu), std::nullopt},
        {"pingAll with invalid JSON",
         std::string(1, char(PingAll)) + bigEndian32(5) + "{nope",
         json{{"type", "final"}, {"data", {{"error", "pingAll: the request is not a JSON object"}}}}.dump()},
        {"tcpPing with a non-array", std::string(1, char(TcpPing)) + bigEndian32(2) + "{}", "{}"},
        {"empty pingAll argument", std::string(1, char(PingAll)) + bigEndian32(0),
         json{{"type", "final"}, {"data", {{"error", "pingAll: the request is not a JSON object"}}}}.dump()},
    };
    for (const Case &c : cases) {
        // Each case gets its own connection, so one case's failure cannot affect the next.
        Socket socket = Socket::connectTo(commandPort());
        socket.sendAll(c.bytes);
        EXPECT_EQ(readFrame(socket), c.expectedFrame) << c.name;
    }
    // A truncated argument: the client gives up half way.
    {
        Socket socket = Socket::connectTo(commandPort());
        // 100 bytes are declared but only 7 are sent before the socket is closed at the end of the
        // block.
        socket.sendAll(std::string(1, char(TcpPing)) + bigEndian32(100) + "[\"ss://");
    }
    // A working Log command afterwards shows that the channel survived all the cases above.
    const auto frame = readFrame(openCommand(Log));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(json::parse(*frame).is_array());
}

TEST_F(CoreChannel, AThousandSilentClientsDoNotBlockTheChannel) {
    std::vector<Socket> silent;
    // These connections send nothing, so the core holds 1000 idle connections while the next
    // command is served.
    for (int i = 0; i < 1000; ++i) silent.push_back(Socket::connectTo(commandPort()));
    // The core is idle here because TearDown stops it after every test.
    EXPECT_EQ(readFrame(openCommand(VpnState)), "Disconnected");
    // Closing all silent connections at once must not disturb the next request either.
    silent.clear();
    const auto frame = readFrame(openCommand(Log));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(json::parse(*frame).is_array());
}

TEST_F(CoreChannel, LinkExportsMapReadableLinksAndExplainUnusableOnes) {
    EXPECT_EQ(expectLinkExports(core, ssLink(8388, "Frankfurt"))["tag"], "Frankfurt");
    // A null link must not crash: the code expects 0 in r0 and hands r1 to free(), which accepts a
    // null pointer.
    const testLink_return nullLink = core.testLink(nullptr);
    EXPECT_EQ(nullLink.r0, 0);
    std::free(nullLink.r1);
}

// The channel serves only processes of the core's own user: another local account gets
// nothing, whatever it asks, and each of its connections leaves one warning.
TEST_F(CoreChannel, AnotherLocalUserGetsNothingWhileTheCoresOwnUserIsServed) {
    const ThrowawayUser stranger;
    // Without root, or without a usable account, the test is skipped rather than failed.
    if (!stranger.skipReason().empty()) GTEST_SKIP() << stranger.skipReason();
    const std::string logRequest(1, char(Log));
    // PingAll with the two-byte argument "{}" is a request that carries an argument, unlike the
    // bare Log byte.
    const std::string pingAllRequest = std::string(1, char(PingAll)) + bigEndian32(2) + "{}";

    const ChildClient same = runChildClient(logRequest, std::nullopt);
    ASSERT_EQ(same.failedStep, 0);
    // A child under the test's own user must be answered, so the refusals below cannot be blamed
    // on the child setup.
    EXPECT_GT(same.received, 4) << "a process of the core's own user is served";

    std::vector<std::uint16_t> refusedPorts;
    for (const std::string &request : {logRequest, pingAllRequest}) {
        const ChildClient other = runChildClient(request, std::make_pair(stranger.uid(), stranger.gid()));
        // A refused switch of user skips the test, since without it nothing would show that
        // another account is refused.
        if (other.failedStep == 1) GTEST_SKIP() << "cannot switch to the account made for the test";
        ASSERT_EQ(other.failedStep, 0);
        // Nothing at all may come back, not even an error frame.
        EXPECT_EQ(other.received, 0) << "another user's request was answered";
        refusedPorts.push_back(other.port);
    }
    // The log is read once, after both refused attempts.
    const std::vector<std::string> lines = commandLogLines();
    for (const std::uint16_t port : refusedPorts) {
        const std::string peer = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> mentions;
        for (const std::string &line : lines) {
            // A trailing space after the port keeps port 5123 from matching a line about 51234.
            if (line.find(peer + " ") != std::string::npos) mentions.push_back(line);
        }
        // Exactly one line per refused connection: none would mean it went unlogged, two would
        // mean a repeated warning.
        ASSERT_EQ(mentions.size(), 1u) << peer;
        EXPECT_NE(mentions[0].find(" WARN "), std::string::npos) << mentions[0];
        EXPECT_NE(mentions[0].find("uid " + std::to_string(stranger.uid())), std::string::npos) << mentions[0];
    }
}

TEST_F(CoreChannel, LogCommandReturnsOnlyLinesAtOrAboveTheConfiguredLevel) {
    json config = json::parse(directConfig(freePort()));
    config["log"]["level"] = "warn";
    // Started with level "warn", so Log must drop info and debug lines from here on.
    ASSERT_EQ(take(core.startJson(config.dump().c_str(), 0)), "");
    {
        Socket unknown = Socket::connectTo(commandPort());
        // 0x7e is not a command code, so the core closes this connection without a frame and logs
        // the warning searched for below (126 decimal).
        unknown.sendAll(std::string(1, '\x7e'));
        EXPECT_FALSE(readFrame(unknown));
    }
    const std::vector<std::string> lines = commandLogLines();
    bool warned = false;
    for (const std::string &line : lines) {
        warned = warned || line.find("unknown command 126") != std::string::npos;
        // Every line returned must be at WARN or ERROR; a single lower-level line fails the test.
        EXPECT_TRUE(line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) << line;
    }
    EXPECT_TRUE(warned);
    // The other tests read the core at the debug level again.
    EXPECT_EQ(take(core.stop()), "");
    // Stop and restart with the unmodified directConfig, which the remaining tests depend on.
    ASSERT_EQ(take(core.startJson(directConfig(freePort()).c_str(), 0)), "");
}

// A declared argument costs nothing until its bytes arrive, and only so many arguments
// are read at once: a thousand connections that each declare the largest argument and
// send none of it leave the process's resident memory where it was.
TEST_F(CoreChannel, DeclaredArgumentsCostNoMemoryUntilTheirBytesArrive) {
    // 64 MiB, the largest argument size the core accepts.
    constexpr std::uint32_t kLargestArgument = 64u << 20;
    constexpr std::size_t kArgumentsReadAtOnce = 64;
    // 8 MiB of slack for the whole run, far below what even one 64 MiB buffer would cost.
    constexpr std::uint64_t kAllowedGrowth = 8u << 20;
    // Only the command byte and the 4-byte length go out, with no argument bytes at all.
    const std::string declaration = std::string(1, char(PingAll)) + bigEndian32(kLargestArgument);
    // The same path once beforehand, so that one-off allocations are not counted.
    {
        std::vector<Socket> warmUp;
        std::set<std::uint16_t> ports;
        // 72 connections, 8 more than are read at once, so the warm-up also reaches the path where
        // extra arguments are turned away.
        for (std::size_t i = 0; i < kArgumentsReadAtOnce + 8; ++i) {
            warmUp.push_back(Socket::connectTo(commandPort()));
            warmUp.back().sendAll(declaration);
            ports.insert(warmUp.back().localPort());
        }
        // rxQueue 0 means the core has read the 5 declared bytes out of the kernel buffer, so its
        // reaction to them has happened.
        ASSERT_TRUE(waitForCoreEnds(ports, [](const auto &end) { return end.rxQueue == 0; }));
        warmUp.clear();
        // Wait until the core has closed its own ends too, so their memory is freed before the
        // baseline is taken.
        ASSERT_TRUE(waitForCoreEnds(ports, [](const auto &end) { return end.state != kCloseWait; }));
    }
    const std::uint64_t before = residentBytes();
    std::vector<Socket> clients;
    std::set<std::uint16_t> ports;
    // 20 batches of 50 connections. Memory is checked after each batch, so a failure reports
    // roughly the count at which growth started.
    while (clients.size() < 1000) {
        for (int i = 0; i < 50; ++i) {
            clients.push_back(Socket::connectTo(commandPort()));
            clients.back().sendAll(declaration);
            ports.insert(clients.back().localPort());
        }
        ASSERT_TRUE(waitForCoreEnds(ports, [](const auto &end) { return end.rxQueue == 0; }));
        const std::uint64_t after = residentBytes();
        ASSERT_LE(after, before + kAllowedGrowth)
            << clients.size() << " connections raised VmRSS by " << (after - before) / 1024 << " KiB";
    }
    std::cout << "VmRSS before " << before / 1024 << " KiB, after 1000 declared arguments " << residentBytes() / 1024
              << " KiB\n";
    // Checked after all 1000 connections: the core must still hold exactly 64 of them open, one
    // per argument it reads at once, and must have closed the other 936.
    const auto waiting = std::count_if(clients.begin(), clients.end(), [](const Socket &s) { return !closedByCore(s); });
    EXPECT_EQ(static_cast<std::size_t>(waiting), kArgumentsReadAtOnce);
    // Commands without an argument are served meanwhile, and arguments again once the
    // waiting ones are gone.
    EXPECT_TRUE(readFrame(openCommand(VpnState)));
    clients.clear();
    // Once the clients are gone and the core has closed its ends, the slots are free again, and
    // the TcpPing with an empty array must be answered with "{}".
    ASSERT_TRUE(waitForCoreEnds(ports, [](const auto &end) { return end.state != kCloseWait; }));
    Socket socket = openCommand(TcpPing, "[]");
    EXPECT_EQ(readFrame(socket), "{}");
}

// The largest delay test the client sends, 50,000 share links, fits the argument limit.
// The first frame shows the core took the request; the test leaves before the probes end.
TEST_F(CoreChannel, PingAllTakesTheRequestOfFiftyThousandLinks) {
    // Every link points at this closed port, so no probe can succeed.
    const std::uint16_t closed = freePort();
    std::vector<std::string> links;
    for (int i = 0; i < 50000; ++i) links.push_back(vmessLink(i, closed));
    const std::string request = clientPingAllRequest(links, "http://127.0.0.1:" + std::to_string(closed) + "/generate_204");
    std::cout << "a pingAll request of 50,000 vmess links: " << request.size() << " bytes\n";
    // More than 16 MiB, so this request needs an argument limit above that size.
    ASSERT_GT(request.size(), 16u << 20);
    Socket socket = openCommand(PingAll, request);
    const auto frame = readFrame(socket);
    ASSERT_TRUE(frame) << "the request was refused";
    const json payload = json::parse(*frame);
    // The first frame must be a partial result. A refused request would come back as an error
    // frame, not a partial one.
    ASSERT_EQ(payload["type"], "partial") << frame->substr(0, 200);
    ASSERT_FALSE(payload["data"].empty());
    const std::set<std::string> sent(links.begin(), links.end());
    // Each key must be one of the links as sent; with nothing listening, the test expects the tcp
    // method for each.
    for (const auto &[link, result] : payload["data"].items()) {
        EXPECT_TRUE(sent.count(link)) << link;
        EXPECT_EQ(result["method"], "tcp") << link;
    }
}

// The kernel's socket table as this machine writes it (little-endian words).
TEST(ProcNetTcpLine, ReadsEndpointsStateQueuesAndOwner) {
    using nimbra::ostrel::ipv4Endpoint;
    using nimbra::ostrel::parseProcNetTcpLine;
    using nimbra::ostrel::SocketEndpoint;
    // The sample lines hold addresses in little-endian word order, so they only parse to these
    // values on such a machine.
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the sample lines are little-endian";
    const auto loopback = [](std::uint16_t port) { return ipv4Endpoint({127, 0, 0, 1}, port); };
    SocketEndpoint ipv6Loopback;
    // The last byte set to 1 makes the IPv6 loopback address ::1.
    ipv6Loopback.address[15] = 1;
    ipv6Loopback.port = 8080;
    struct Case {
        const char *line;
        SocketEndpoint local, remote;
        std::uint8_t state;
        std::uint32_t rxQueue, uid;
    };
    // Each case pairs a raw table line with the fields the parser must extract from it.
    const std::vector<Case> cases = {
        {"   5: 0100007F:2305 0100007F:C8D2 01 00000000:00000005 00:00000000 00000000  1001        0 123456 1 "
         "0000000000000000 20 4 30 10 -1",
         loopback(8965), loopback(51410), 0x01, 5, 1001},
        // A dual-stack socket talking IPv4 lists the address IPv4-mapped in tcp6.
        {"   0: 0000000000000000FFFF00000100007F:C8D2 0000000000000000FFFF00000100007F:2305 01 00000000:00000000 "
         "00:00000000 00000000     0        0 99 1 0000000000000000 20 4 30 10 -1",
         loopback(51410), loopback(8965), 0x01, 0, 0},
        {"   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
         "00:00000000 00000000  4294967295        0 7 1 0000000000000000 100 0 0 10 0",
         ipv6Loopback, SocketEndpoint{}, 0x0A, 0, 4294967295u},
        // A connection in TIME_WAIT belongs to nobody any more.
        {"  10: 0100007F:2305 0100007F:C8D2 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0000000000000000",
         loopback(8965), loopback(51410), 0x06, 0, 0},
    };
    for (const Case &c : cases) {
        const auto entry = parseProcNetTcpLine(c.line);
        ASSERT_TRUE(entry) << c.line;
        EXPECT_EQ(entry->local, c.local) << c.line;
        EXPECT_EQ(entry->remote, c.remote) << c.line;
        EXPECT_EQ(entry->state, c.state) << c.line;
        EXPECT_EQ(entry->rxQueue, c.rxQueue) << c.line;
        EXPECT_EQ(entry->uid, c.uid) << c.line;
    }
    // Rejected lines: the column header, an empty line, a missing uid, a uid one past 32 bits, a
    // negative uid, a 7-digit address, a non-hex digit, a 5-digit port, an overlong queue field,
    // and a slot number without its colon.
    const std::vector<std::string> malformed = {
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
        "",
        "   5: 0100007F:2305 0100007F:C8D2 01 00000000:00000005 00:00000000 00000000",  // no owner
        "   5: 0100007F:2305 0100007F:C8D2 01 00000000:00000005 00:00000000 00000000 4294967296 0 1",
        "   5: 0100007F:2305 0100007F:C8D2 01 00000000:00000000 00:00000000 00000000  -1 0 1",
        "   5: 100007F:2305 0100007F:C8D2 01 00000000:00000000 00:00000000 00000000  1001 0 1",
        "   5: 0100007F:2305 0100007G:C8D2 01 00000000:00000000 00:00000000 00000000  1001 0 1",
        "   5: 0100007F:2305 0100007F:C8D21 01 00000000:00000000 00:00000000 00000000  1001 0 1",
        "   5: 0100007F:2305 0100007F:C8D2 01 0000000000:00000000 00:00000000 00000000  1001 0 1",
        "5 0100007F:2305 0100007F:C8D2 01 00000000:00000000 00:00000000 00000000  1001 0 1",
    };
    for (const std::string &line : malformed) EXPECT_FALSE(parseProcNetTcpLine(line)) << line;
}

}  // namespace
