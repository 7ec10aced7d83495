// The TUN inbound end to end, in network namespaces this test makes: the core runs in a
// "client" namespace (its own process, as the client runs it) with its TUN and routes;
// ss-server, a web server and a DNS server sit on the far side. Plain sockets in the
// client namespace, knowing nothing of any proxy, must come out of ss-server.
#include "core_test_support.h"
#include "netns_support.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace nimbra::test;

namespace {

// The method, password and port are shared by the ss-server that SetUp starts and the shadowsocks
// outbound in fullConfig, so the two always agree. ssClosed also polls the port.
constexpr const char *kMethod = "aes-256-gcm";
constexpr const char *kPassword = "tun-test-password";
constexpr std::uint16_t kSsPort = 8388;
// Any name would do, because the DNS servers here answer every name.
constexpr const char *kTestName = "web.nimbra.test";
// Any address on port 53 is caught by hijack-dns; this one exists nowhere.
constexpr const char *kResolver = "198.51.100.99";

// Namespaces and the TUN device need root and /dev/net/tun, and without them SetUp skips every
// test.
bool haveNamespaces() { return ::geteuid() == 0 && std::filesystem::exists("/dev/net/tun"); }

// UDP servers on one address of the server namespace: DNS on 53 (an A record of `answer`
// for any name), echo on 7. They record where each datagram came from.
class UdpServers {
public:
    // Parses the answer address first and throws if it is bad. It then binds one socket per port
    // and starts a thread serving it. The threads capture `this`, so the destructor must join them
    // before the members go away.
    explicit UdpServers(const std::string &address = kOutside, const std::string &answer = kOutside) {
        if (inet_pton(AF_INET, answer.c_str(), answer_.data()) != 1) throw std::runtime_error("bad answer " + answer);
        for (std::uint16_t port : {std::uint16_t(53), std::uint16_t(7)}) {
            SocketAddress local = socketAddress(address, port);
            const int fd = openSocket(local.family(), SOCK_DGRAM);
            if (::bind(fd, local.get(), local.length) != 0) throw std::runtime_error("UDP bind " + address);
            timeval tick{0, 200'000};  // lets the loop see `stopping_`; it never paces the test
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
            fds_.push_back(fd);
            threads_.emplace_back([this, fd, port] { serve(fd, port); });
        }
    }
    // Each thread sees `stopping_` within one 200 ms receive timeout. The sockets are closed only
    // after the join, so no thread is still reading a closed descriptor.
    ~UdpServers() {
        stopping_ = true;
        for (auto &thread : threads_) thread.join();
        for (int fd : fds_) ::close(fd);
    }
    // Returns a copy taken under the lock, since the serving threads keep appending to the list.
    std::vector<std::string> peers() {
        std::lock_guard lock(mutex_);
        return peers_;
    }

private:
    // A timeout or error returns <= 0 and the loop goes round again to check `stopping_`. Each
    // sender is recorded before the reply is sent, so a lost reply still leaves a trace. Port 7
    // echoes the payload back, and port 53 answers it.
    void serve(int fd, std::uint16_t port) {
        std::uint8_t buffer[2048];
        while (!stopping_) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const ssize_t size = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&peer), &length);
            if (size <= 0) continue;
            {
                std::lock_guard lock(mutex_);
                peers_.push_back(addressText(peer));
            }
            std::vector<std::uint8_t> reply(buffer, buffer + size);
            if (port == 53) reply = answer(reply);
            ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&peer), length);
        }
    }
    // The query with QR set and one A record, by pointer to the question.
    std::vector<std::uint8_t> answer(std::vector<std::uint8_t> query) const {
        if (query.size() < 12) return {};
        // Sets QR to make the message a response, and clearing byte 3 leaves the response code 0
        // (NOERROR).
        query[2] |= 0x80;
        query[3] = 0x00;
        query[7] = 1;  // ANCOUNT
        query[10] = query[11] = 0;  // no additional records echoed
        // Steps over the labels from offset 12 to the zero that ends the name. The resize then
        // keeps that zero and the 4 bytes of type and class, dropping anything after them, such as
        // an EDNS record. The appended record points back to offset 12 and carries type A, class
        // IN, TTL 60 and 4 bytes of address.
        std::size_t end = 12;
        while (end < query.size() && query[end] != 0) end += query[end] + 1;
        query.resize(end + 5);
        const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        query.insert(query.end(), std::begin(record), std::end(record));
        query.insert(query.end(), answer_.begin(), answer_.end());
        return query;
    }
    std::array<std::uint8_t, 4> answer_{};
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::vector<std::string> peers_;
    std::atomic<bool> stopping_{false};
};

// Builds a query with ID 0x1234, recursion desired and one question. Because the loop runs while
// start <= size, the label after the last dot is written too. The tail adds the name's ending
// zero, then type A and class IN. For example, "a.bc" gives 01 61 02 62 63 00 00 01 00 01.
std::vector<std::uint8_t> dnsQuery(const std::string &name) {
    std::vector<std::uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        query.push_back(static_cast<std::uint8_t>(dot - start));
        query.insert(query.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    query.insert(query.end(), {0, 0, 1, 0, 1});
    return query;
}

// One datagram to host:port and its answer, from a plain socket ("" when none came).
std::string udpExchange(const std::string &host, std::uint16_t port, const std::vector<std::uint8_t> &payload) {
    // The datagram is sent once and a single recv takes the reply, so "" means nothing came back
    // or recv failed.
    const SocketAddress address = socketAddress(host, port);
    Socket socket(openSocket(address.family(), SOCK_DGRAM));
    socket.guard();
    ::sendto(socket.handle(), payload.data(), payload.size(), 0, address.get(), address.length);
    char buffer[2048];
    const ssize_t size = ::recv(socket.handle(), buffer, sizeof buffer, 0);
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

// A plain GET over a plain socket: the body, or "" on failure.
std::string plainGet(const std::string &host, std::uint16_t port, const std::string &path) {
    // The request's Host header is the literal host argument, which here is an address, not a
    // name.
    Socket socket = Socket::tryConnect(host, port);
    if (!socket.valid()) return {};
    socket.sendAll("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    return bodyOf(socket.readWhatArrives());
}

// A GET of http://name:port/path through an HTTP proxy's CONNECT: the body, or "" on failure.
std::string getThroughProxy(std::uint16_t proxyPort, const std::string &name, std::uint16_t port, const std::string &path) {
    // Connects to the proxy on loopback in whatever namespace the caller runs in.
    Socket socket = Socket::tryConnect("127.0.0.1", proxyPort);
    if (!socket.valid()) return {};
    const std::string target = name + ":" + std::to_string(port);
    socket.sendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(socket.handle(), &byte, 1, 0) == 1) head += byte;
    if (head.rfind("HTTP/1.1 200", 0) != 0) return {};
    socket.sendAll("GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    return bodyOf(socket.readWhatArrives());
}

// One DNS query over TCP (RFC 1035 4.2.2, the two-byte length first): the answer, or "".
std::string tcpDnsExchange(const std::string &host, const std::vector<std::uint8_t> &query) {
    Socket socket = Socket::tryConnect(host, 53);
    if (!socket.valid()) return {};
    // The 2-byte big-endian length goes in front of the message. A 30-byte query, for example, is
    // sent as 00 1e and then the query.
    const std::string framed = std::string{char(query.size() >> 8), char(query.size() & 0xff)} + std::string(query.begin(), query.end());
    // Socket errors are turned into "", so the caller's assertion shows the empty answer instead
    // of the test aborting.
    try {
        socket.sendAll(framed);
        const auto length = socket.readExactly(2);
        if (!length) return {};
        // The 2-byte big-endian length of the reply, which then tells how many bytes to read.
        const std::size_t size = (std::size_t(std::uint8_t((*length)[0])) << 8) | std::uint8_t((*length)[1]);
        return socket.readExactly(size).value_or(std::string());
    } catch (const std::exception &) {
        return {};
    }
}

// Takes the last 4 bytes as an IPv4 address. This fits the replies UdpServers builds, whose A
// record data ends the message. An answer shorter than 4 bytes gives "".
std::string dnsAnswerAddress(const std::string &answer) {
    if (answer.size() < 4) return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, answer.data() + answer.size() - 4, text, sizeof text);
    return text;
}

// Builds a TUN inbound with automatic and strict routes, DNS sent out through the proxy, and a
// sniff rule ahead of hijack-dns, since the protocol match depends on sniffing having run.
// Everything else leaves through the proxy. With allowLocal the private ranges are excluded from
// the TUN routes, and the tests that check direct access to the link pass true.
nlohmann::ordered_json fullConfig(bool allowLocal) {
    nlohmann::ordered_json tun = {{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "nimbra-tun"},
                                  {"address", {"172.19.0.1/30"}}, {"mtu", 1400}, {"auto_route", true},
                                  {"strict_route", true}, {"stack", "gvisor"}};
    if (allowLocal) tun["inet4_route_exclude_address"] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
    return {{"log", {{"level", "debug"}}},
            {"dns", {{"servers", {{{"tag", "remote"}, {"address", std::string("udp://") + kOutside}, {"detour", "proxy"}}}},
                     {"final", "remote"}}},
            {"inbounds", {tun}},
            {"outbounds", {{{"type", "shadowsocks"}, {"tag", "proxy"}, {"server", kServerVeth}, {"server_port", kSsPort},
                            {"method", kMethod}, {"password", kPassword}},
                           {{"type", "direct"}, {"tag", "direct"}}}},
            {"route", {{"rules", {{{"action", "sniff"}}, {{"protocol", "dns"}, {"action", "hijack-dns"}}}}, {"final", "proxy"}}}};
}

// SetUp builds the servers on the far side. Each test then starts the core with startCore, probes
// from plain sockets in the client namespace, and calls stopCore and the cleanup checks. TearDown
// resets the runner before removing the directory it writes into.
class CoreTun : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body as well.
        if (!haveNamespaces()) GTEST_SKIP() << "network namespaces and /dev/net/tun need root; not available here";
        ASSERT_EQ(spaces.failure(), "") << "could not build the test's namespaces";
        // The servers are created inside the server namespace so their sockets are bound there:
        // web on kOutside, lanWeb on the link address, and the UDP servers on kOutside.
        TestNamespaces::runIn(spaces.server(), [&] {
            web = std::make_unique<ThreadedHttpServer>(kOutside);
            lanWeb = std::make_unique<ThreadedHttpServer>(kServerVeth);
            udp = std::make_unique<UdpServers>();
        });
        ss = std::make_unique<SsServer>(spaces.exec(spaces.server()), kServerVeth, kSsPort, kMethod, kPassword);
        // ss-server says it listens a moment before its sockets are bound.
        for (int attempt = 0; attempt < 200 && ssClosed(); ++attempt) std::this_thread::yield();
        // The directory name carries the process ID so parallel runs do not share it. It is opened
        // to every user because the run under setpriv drops to another uid and still writes into
        // it.
        base = std::filesystem::temp_directory_path() / ("nimbra-tun-" + std::to_string(::getpid()));
        std::filesystem::create_directories(base);
        std::filesystem::permissions(base, std::filesystem::perms::all);
    }
    void TearDown() override {
        runner.reset();
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    // The -H flag drops the header, so an empty output means nothing listens on the port.
    bool ssClosed() {
        bool closed = true;
        TestNamespaces::runIn(spaces.server(), [&] {
            closed = shellOutput("ss -Hltn 'sport = :" + std::to_string(kSsPort) + "'").empty();
        });
        return closed;
    }
    // Starts the core in the client namespace; returns its start error ("" on success).
    std::string startCore(const std::string &form, const std::string &config, std::vector<std::string> prefix = {}) {
        const auto file = base / "config.json";
        std::ofstream(file) << config;
        std::vector<std::string> args = spaces.exec(spaces.client());
        args.insert(args.end(), prefix.begin(), prefix.end());
        args.insert(args.end(), {TUN_CORE_RUNNER, OSTREL_CORE_LIBRARY, base.string(), form, file.string()});
        runner = std::make_unique<ChildProcess>(args);
        if (!runner->waitForLine("started:")) return "runner ended: " + runner->output();
        const std::string output = runner->output();
        const std::size_t at = output.find("started:");
        std::string error = output.substr(at + 9, output.find('\n', at) - at - 9);
        return error;
    }
    // The stop's error, once the runner has ended cleanly ("" for a good stop).
    std::string stopCore() {
        runner->terminate();
        EXPECT_TRUE(runner->waitForLine("stopped:")) << runner->output();
        const int status = runner->wait();
        const std::string output = runner->output();
        const std::size_t at = output.find("stopped:");
        if (at == std::string::npos) return "no stop: " + output;
        const std::string error = output.substr(at + 9, output.find('\n', at) - at - 9);
        return status == 0 ? error : "runner ended with " + std::to_string(status) + ":\n" + output;
    }
    // Rule lists and links are read as text, and the checks look for rule priorities 9000 to 9003
    // and for the TUN link's name.
    std::string clientRules() { return shellOutput("ip -n " + spaces.client() + " rule"); }
    std::string clientRules6() { return shellOutput("ip -n " + spaces.client() + " -6 rule"); }
    // Table 2022 holds the IPv6 routes that send traffic into the TUN.
    std::string clientTunnelRoutes6() { return shellOutput("ip -n " + spaces.client() + " -6 route show table 2022"); }
    std::string clientLinks() { return shellOutput("ip -n " + spaces.client() + " link"); }
    // The core's log file under `base`, attached to failing assertions.
    std::string coreLog() { return readFileText(base / "singbox.log"); }

    // Every way out of the client namespace, checked from plain sockets there.
    void expectTunnelled() {
        const std::string expected = blob(1 << 20);
        std::string body, dns, echo;
        TestNamespaces::runIn(spaces.client(), [&] {
            body = plainGet(kOutside, web->port(), "/blob/" + std::to_string(1 << 20));
            dns = udpExchange(kResolver, 53, dnsQuery(kTestName));
            echo = udpExchange(kOutside, 7, {'p', 'i', 'n', 'g'});
        });
        EXPECT_TRUE(body == expected) << "download through the tunnel: " << body.size() << " bytes\n" << coreLog();
        // back() is the most recent connection, the one just made.
        ASSERT_FALSE(web->peers().empty());
        // ss-server's own side, never the client's address on the shared link.
        EXPECT_NE(web->peers().back(), kClientVeth);
        EXPECT_EQ(dnsAnswerAddress(dns), kOutside) << "hijacked DNS through the tunnel\n" << coreLog();
        EXPECT_EQ(echo, "ping") << "UDP echo through the tunnel";
        // Checks every datagram either UDP port has received so far, not just this call's.
        for (const std::string &peer : udp->peers()) EXPECT_NE(peer, kClientVeth);
    }
    // The link's own subnet, an excluded range, is reached without the tunnel.
    void expectLocalNetworkDirect() {
        std::string lan;
        TestNamespaces::runIn(spaces.client(), [&] { lan = plainGet(kServerVeth, lanWeb->port(), "/blob/1000"); });
        EXPECT_EQ(lan, blob(1000));
        ASSERT_FALSE(lanWeb->peers().empty());
        EXPECT_EQ(lanWeb->peers().back(), kClientVeth);
    }
    // No rule with priorities 9000 to 9003 may remain in either family, table 2022 has to be empty
    // and the link has to be gone. A plain request then has to reach web straight from the
    // client's link address.
    void expectCleanAfterStop() {
        const std::string rules = clientRules();
        // The colon keeps a priority from matching inside a longer number.
        for (const char *priority : {"9000:", "9001:", "9002:", "9003:"}) EXPECT_EQ(rules.find(priority), std::string::npos) << rules;
        const std::string rules6 = clientRules6();
        for (const char *priority : {"9000:", "9001:", "9002:", "9003:"}) EXPECT_EQ(rules6.find(priority), std::string::npos) << rules6;
        EXPECT_EQ(clientTunnelRoutes6(), "");
        EXPECT_EQ(clientLinks().find("nimbra-tun"), std::string::npos);
        const std::size_t before = web->peers().size();
        std::string body;
        TestNamespaces::runIn(spaces.client(), [&] { body = plainGet(kOutside, web->port(), "/blob/1000"); });
        EXPECT_EQ(body, blob(1000)) << "direct request after stop";
        ASSERT_GT(web->peers().size(), before);
        EXPECT_EQ(web->peers().back(), kClientVeth);
    }

    // Built with the fixture, and SetUp checks failure() before anything uses it.
    TestNamespaces spaces;
    std::unique_ptr<ThreadedHttpServer> web, lanWeb;
    std::unique_ptr<UdpServers> udp;
    std::unique_ptr<SsServer> ss;
    std::unique_ptr<ChildProcess> runner;
    std::filesystem::path base;
};

TEST_F(CoreTun, FullConfigurationTunnelsTcpDnsAndUdpKeepsTheLocalNetworkDirectAndCleansUp) {
    ASSERT_EQ(startCore("json", fullConfig(true).dump()), "") << coreLog();
    // The core has to log that it checked the capture path before traffic is sent.
    EXPECT_NE(coreLog().find("capture path checked"), std::string::npos);
    expectTunnelled();
    // An excluded range is reached straight over the link.
    expectLocalNetworkDirect();
    EXPECT_EQ(stopCore(), "");
    expectCleanAfterStop();
}

TEST_F(CoreTun, CompactFormFromShareLinksTunnelsTheSameWay) {
    const std::string userInfo = "YWVmFYE0Fg9uW952tYIaQFPap6QqiQUwl6rutoC";  // aes-256-gcm:tun-test-password
    // One share link is the only outbound. The block list names one host, which is checked below.
    // The other fields are set explicitly rather than left to defaults.
    const nlohmann::ordered_json compact = {
        {"remoteDns", kOutside}, {"routes", {{"direct", nlohmann::ordered_json::array()}, {"block", {"blocked.nimbra.test"}},
                                             {"mainSelector", nlohmann::ordered_json::array()}}},
        {"outboundsLinks", {std::string("ss://") + userInfo + "@" + kServerVeth + ":" + std::to_string(kSsPort) + "#tun-test"}},
        {"logLevel", "debug"}, {"logsPath", "singbox.log"}, {"directDns", "local"}, {"tunImplementation", "gvisor"},
        {"urlTestInterval", 300}, {"clashApiToken", "t"}, {"clashApiPort", 16756}, {"isMobile", false},
        {"ruleSetPath", "srs"}, {"ruleSets", nlohmann::ordered_json::object()}, {"routingMode", ""}};
    ASSERT_EQ(startCore("compact", compact.dump()), "") << coreLog();
    expectTunnelled();
    // The local-network ranges stay off the tunnel in the compact form too.
    expectLocalNetworkDirect();
    // A blocked name gets an empty successful answer.
    std::string blocked;
    TestNamespaces::runIn(spaces.client(), [&] { blocked = udpExchange(kResolver, 53, dnsQuery("blocked.nimbra.test")); });
    // The reply has to have a full 12-byte header. The response code is the low nibble of byte 3,
    // and the low byte of the answer count is byte 7.
    ASSERT_GE(blocked.size(), 12u);
    EXPECT_EQ(blocked[3] & 0x0f, 0) << "NOERROR";
    EXPECT_EQ(blocked[7], 0) << "no answer records";
    EXPECT_EQ(stopCore(), "");
    expectCleanAfterStop();
}

TEST_F(CoreTun, WithoutTheRightToCreateADeviceTheStartFailsClearlyAndLeavesNoRoute) {
    // Runs the core as uid 65534 with no groups and no capabilities, so creating the TUN has to
    // fail.
    const std::string error = startCore("json", fullConfig(true).dump(),
                                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                                         "--bounding-set=-all"});
    // rfind(..., 0) == 0 checks that the error starts with the prefix.
    EXPECT_EQ(error.rfind("tun unavailable: ", 0), 0u) << error;
    EXPECT_NE(error.find("CAP_NET_ADMIN"), std::string::npos) << error;
    // A failed start must leave neither the rule nor the link behind.
    EXPECT_EQ(clientRules().find("9003:"), std::string::npos);
    EXPECT_EQ(clientLinks().find("nimbra-tun"), std::string::npos);
}

TEST_F(CoreTun, RoutesRemovedUnderTheCoreEndTheTunnelAndNothingLeaksAround) {
    ASSERT_EQ(startCore("json", fullConfig(false).dump()), "") << coreLog();
    // Deletes one of the core's rules while it runs, as something outside the core might.
    ASSERT_EQ(shell("ip -n " + spaces.client() + " rule del priority 9003"), 0);
    // The watch notices within its interval; the guard only bounds a broken core.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGuardSeconds);
    auto reported = [&] {
        const std::string log = coreLog();
        const std::size_t lost = log.find("tunnel lost");
        // "state: Disconnected" is searched for only after the position of "tunnel lost", so the
        // order of the two lines is checked too.
        return lost != std::string::npos && log.find("state: Disconnected", lost) != std::string::npos;
    };
    while (!reported() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(reported()) << "the core says why and reports Disconnected\n" << coreLog();
    // After reporting the loss, the core has to have removed its remaining rules and the TUN link.
    EXPECT_EQ(clientRules().find("9000:"), std::string::npos) << clientRules();
    EXPECT_EQ(clientLinks().find("nimbra-tun"), std::string::npos);
    EXPECT_EQ(stopCore(), "");
}

TEST_F(CoreTun, Ipv6TcpAndUdpGoThroughTheTunnelAndItsIpv6RulesAndRoutesGoOnStop) {
    // Without IPv6 in the namespaces the test is skipped, not failed.
    if (!spaces.ipv6Failure().empty()) GTEST_SKIP() << "no IPv6 in these namespaces: " << spaces.ipv6Failure();
    std::unique_ptr<ThreadedHttpServer> web6;
    std::unique_ptr<UdpServers> udp6;
    TestNamespaces::runIn(spaces.server(), [&] {
        web6 = std::make_unique<ThreadedHttpServer>(kOutside6);
        udp6 = std::make_unique<UdpServers>(kOutside6);
    });
    auto config = fullConfig(false);
    // Adds an IPv6 /126 beside the IPv4 /30, so the TUN carries both families.
    config["inbounds"][0]["address"].push_back("fdfe:dcba:9876::1/126");
    ASSERT_EQ(startCore("json", config.dump()), "") << coreLog();
    // While the core runs, its IPv6 rule and the IPv6 route into the TUN have to exist.
    EXPECT_NE(clientRules6().find("9003:"), std::string::npos) << clientRules6();
    EXPECT_NE(clientTunnelRoutes6().find("dev nimbra-tun"), std::string::npos) << clientTunnelRoutes6();

    const std::string expected = blob(1 << 20);
    std::string body, echo;
    TestNamespaces::runIn(spaces.client(), [&] {
        body = plainGet(kOutside6, web6->port(), "/blob/" + std::to_string(1 << 20));
        echo = udpExchange(kOutside6, 7, {'p', 'i', 'n', 'g', '6'});
    });
    EXPECT_TRUE(body == expected) << "IPv6 download through the tunnel: " << body.size() << " bytes\n" << coreLog();
    ASSERT_FALSE(web6->peers().empty());
    // A peer equal to the client's IPv6 link address would mean the traffic went around the
    // tunnel.
    EXPECT_NE(web6->peers().back(), kClientVeth6) << "came around the tunnel";
    EXPECT_EQ(echo, "ping6") << "IPv6 UDP through the tunnel\n" << coreLog();
    ASSERT_FALSE(udp6->peers().empty());
    for (const std::string &peer : udp6->peers()) EXPECT_NE(peer, kClientVeth6);
    // IPv4 beside it, unchanged.
    expectTunnelled();

    EXPECT_EQ(stopCore(), "");
    expectCleanAfterStop();
    // After the stop, IPv6 has to reach the server directly, from the client's own link address.
    const std::size_t before = web6->peers().size();
    TestNamespaces::runIn(spaces.client(), [&] { body = plainGet(kOutside6, web6->port(), "/blob/1000"); });
    EXPECT_EQ(body, blob(1000)) << "direct IPv6 request after stop";
    ASSERT_GT(web6->peers().size(), before);
    EXPECT_EQ(web6->peers().back(), kClientVeth6);
}

// The "resolve" action asks the server its rule names, and a direct connection then goes
// to the address that server gave. The namespace's system resolver (resolv.conf, seen by
// the core's "local" DNS server, here the DNS "final") answers an address that goes
// nowhere, and must hear nothing; a cache per server keeps one server's answer from
// hiding a question put to another.
TEST_F(CoreTun, TheResolveActionAsksTheServerItNamesAndNeverTheSystemResolver) {
    constexpr const char *kNamedDns = "198.51.100.20";
    constexpr const char *kSystemDns = "198.51.100.53";
    constexpr std::uint16_t kMixedPort = 2080;
    // Each resolver gets its own outside address, so which one was asked shows in its peers.
    ASSERT_TRUE(spaces.addOutsideAddress(kNamedDns) && spaces.addOutsideAddress(kSystemDns));
    std::unique_ptr<UdpServers> named, systemDns;
    TestNamespaces::runIn(spaces.server(), [&] {
        named = std::make_unique<UdpServers>(kNamedDns, kOutside);
        systemDns = std::make_unique<UdpServers>(kSystemDns, "198.51.100.99");
    });
    const auto resolvConf = base / "resolv.conf";
    // The core's "local" server reads this file, through the bind mount below.
    std::ofstream(resolvConf) << "nameserver " << kSystemDns << "\n";

    auto config = fullConfig(false);
    // "final" is the system resolver, so any question the resolve rule fails to send to "named"
    // would reach it. independent_cache keeps one cache per server.
    config["dns"] = {{"servers", {{{"tag", "system"}, {"address", "local"}},
                                  {{"tag", "named"}, {"address", std::string("udp://") + kNamedDns}, {"detour", "proxy"}}}},
                     {"final", "system"}, {"independent_cache", true}};
    config["inbounds"].push_back({{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", kMixedPort}});
    // Mixed-inbound traffic is resolved by "named", and only an address of kOutside then goes
    // direct. Everything else from that inbound is rejected, so an answer from the system resolver
    // could not get the request through.
    config["route"]["rules"] = {{{"inbound", {"mixed-in"}}, {"action", "resolve"}, {"server", "named"}},
                                {{"ip_cidr", {std::string(kOutside) + "/32"}}, {"outbound", "direct"}},
                                {{"inbound", {"mixed-in"}}, {"action", "reject"}}};
    // The core's own view of /etc/resolv.conf, in a mount namespace of its own.
    const std::vector<std::string> ownResolvConf = {
        "unshare", "-m", "sh", "-c", "mount --bind " + resolvConf.string() + " /etc/resolv.conf && exec \"$0\" \"$@\""};
    ASSERT_EQ(startCore("json", config.dump(), ownResolvConf), "") << coreLog();

    std::string body;
    // The proxy receives the name, not an address, so the core itself has to resolve it.
    TestNamespaces::runIn(spaces.client(), [&] { body = getThroughProxy(kMixedPort, kTestName, web->port(), "/blob/5000"); });
    // The core is stopped before the peer lists are read.
    EXPECT_EQ(stopCore(), "");
    EXPECT_FALSE(named->peers().empty()) << "the rule's server was asked";
    for (const std::string &peer : named->peers()) EXPECT_NE(peer, kClientVeth) << "through its detour";
    EXPECT_EQ(systemDns->peers(), std::vector<std::string>()) << "the system resolver was asked\n" << coreLog();
    EXPECT_TRUE(body == blob(5000)) << "by name, resolved by \"named\": " << body.size() << " bytes\n" << coreLog();
    ASSERT_FALSE(web->peers().empty());
    // The client's link address as peer shows the direct outbound carried the request.
    EXPECT_EQ(web->peers().back(), kClientVeth) << "the direct route the resolved address chose";
}

// A DNS rule for the TUN's inbound tag answers the queries hijacked from it, over UDP and
// over TCP; "final" answers another address, so a query that misses the rule shows.
TEST_F(CoreTun, HijackedQueriesOverUdpAndTcpMatchDnsRulesOnTheTunsInboundTag) {
    constexpr const char *kTunDns = "198.51.100.21";
    constexpr const char *kTunAnswer = "198.51.100.77";
    ASSERT_TRUE(spaces.addOutsideAddress(kTunDns));
    std::unique_ptr<UdpServers> tunDns;
    // This server answers kTunAnswer, while "final"'s server on kOutside answers kOutside, so the
    // answer tells which one was used.
    TestNamespaces::runIn(spaces.server(), [&] { tunDns = std::make_unique<UdpServers>(kTunDns, kTunAnswer); });
    auto config = fullConfig(false);
    config["dns"]["servers"].push_back({{"tag", "tun-dns"}, {"address", std::string("udp://") + kTunDns}, {"detour", "proxy"}});
    // The rule matches on the TUN inbound's tag, the tag that hijacked queries keep.
    config["dns"]["rules"] = {{{"inbound", {"tun-in"}}, {"server", "tun-dns"}}};
    ASSERT_EQ(startCore("json", config.dump()), "") << coreLog();

    std::string overUdp, overTcp;
    TestNamespaces::runIn(spaces.client(), [&] {
        overUdp = udpExchange(kResolver, 53, dnsQuery(kTestName));
        // A different name over TCP keeps its answer from coming from whatever was cached for the
        // UDP query.
        overTcp = tcpDnsExchange(kResolver, dnsQuery("tcp." + std::string(kTestName)));
    });
    EXPECT_EQ(dnsAnswerAddress(overUdp), kTunAnswer) << "UDP\n" << coreLog();
    EXPECT_EQ(dnsAnswerAddress(overTcp), kTunAnswer) << "TCP\n" << coreLog();
    // The fixture's UDP server is "final"'s server and has to have heard nothing from either
    // query.
    EXPECT_EQ(udp->peers(), std::vector<std::string>()) << "\"final\" answered a query of the TUN";
    EXPECT_EQ(stopCore(), "");
}

}  // namespace
