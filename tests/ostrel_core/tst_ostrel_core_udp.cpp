// UDP through the core's outbounds: the Shadowsocks packet format on its own, then real
// datagrams to echo servers on loopback, directly and through shadowsocks-libev's
// ss-server with its UDP relay.
#include "core_test_support.h"

#include "outbound.h"
#include "shadowsocks.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace nimbra::ostrel;
namespace support = nimbra::test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Every awaited step in these tests, and the poll in waitForUdpPort, is bounded by this one span,
// so a lost datagram ends as a failure rather than a hang.
constexpr auto kGuard = std::chrono::seconds(support::kGuardSeconds);
// These are the three AEAD methods the packet test walks through; that test treats each method's
// salt length as equal to its key length.
constexpr std::array kMethods = {ss::Method::Aes128Gcm, ss::Method::Aes256Gcm, ss::Method::Chacha20Poly1305};

// Copies the characters with no terminator, so "hi" becomes {'h','i'} and "" becomes an empty
// vector.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// first is taken by value, so the caller's vector is left unchanged. Nested calls build headers
// such as {3,11} + "example.org" + {0x00,0x50}.
Bytes concat(Bytes first, const Bytes &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Runs `body` on an io_context of its own; every wait inside goes through guarded(), so
// a hang ends as a failure, not a stuck test.
void runIo(const std::function<awaitable<void>()> &body) {
    // Each call gets a fresh io_context, so no socket or pending operation from one test survives
    // into the next. io.run() returns once the spawned body and everything it started have
    // finished.
    asio::io_context io;
    std::exception_ptr failure;
    bool finished = false;
    // The completion handler runs on this same thread inside io.run(), so plain locals can safely
    // record the outcome.
    asio::co_spawn(io, body(), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
    });
    io.run();
    // If this is false, io.run() ran out of work before the coroutine completed. ASSERT_TRUE then
    // returns from runIo.
    ASSERT_TRUE(finished);
    // A stored exception, including the "timed out" thrown by guarded(), is turned into a gtest
    // failure that carries its message.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            FAIL() << error.what();
        }
    }
}

// withTimeout yields an empty result when kGuard passes first. The value is moved out only when
// the operation finished.
template <typename T>
awaitable<T> guarded(awaitable<T> operation) {
    auto result = co_await withTimeout(std::move(operation), kGuard);
    if (!result) throw std::runtime_error("timed out");
    co_return std::move(*result);
}

// For void operations withTimeout yields a bool: true when the operation finished within kGuard.
awaitable<void> guarded(awaitable<void> operation) {
    const bool finished = co_await withTimeout(std::move(operation), kGuard);
    if (!finished) throw std::runtime_error("timed out");
}

// A UDP echo server on a thread of its own: every datagram goes back to its sender
// unchanged. An empty datagram once the server is stopping ends it.
class UdpEchoServer {
public:
    // Binding to port 0 lets the kernel pick a free port. Fields are initialised in declaration
    // order, so io_, socket_, stopping_ and echoed_ all exist before thread_ starts serve().
    explicit UdpEchoServer(const std::string &address = "127.0.0.1")
        : socket_(io_, udp::endpoint(asio::ip::make_address(address), 0)), thread_([this] { serve(); }) {}
    // stopping_ is set before the wake-up datagram. serve() can then tell this empty datagram from
    // an empty one sent by a test, which is echoed normally.
    ~UdpEchoServer() {
        stopping_ = true;
        // The waker takes the protocol of the server's own endpoint, so shutdown also works for a
        // server bound to "::1".
        udp::socket waker(io_, endpoint().protocol());
        waker.send_to(asio::buffer(std::string_view()), endpoint());
        thread_.join();
    }
    // Reports the port the kernel chose at bind time.
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    Destination destination() const { return {endpoint().address().to_string(), endpoint().port()}; }
    int echoed() const { return echoed_; }

private:
    void serve() {
        // At 65536 bytes the buffer is larger than any UDP payload, so a datagram is never
        // truncated before it is echoed.
        std::vector<char> buffer(65536);
        while (true) {
            udp::endpoint sender;
            asio::error_code error;
            // This is a blocking receive with the error-code overload. A socket error ends the
            // loop instead of throwing on the worker thread.
            const std::size_t size = socket_.receive_from(asio::buffer(buffer), sender, 0, error);
            // An empty datagram stops the server only once stopping_ is set. Any socket error also
            // ends serving.
            if (error || (size == 0 && stopping_)) return;
            ++echoed_;  // before the reply, which may end the test
            // A failed send is ignored, and the loop keeps serving.
            socket_.send_to(asio::buffer(buffer.data(), size), sender, 0, error);
        }
    }

    // This context is never run. It only backs the synchronous socket calls made on the worker
    // thread.
    asio::io_context io_;
    udp::socket socket_;
    std::atomic<bool> stopping_{false};
    // The counter is atomic because the worker thread writes it while the test thread reads it
    // after runIo returns.
    std::atomic<int> echoed_{0};
    std::thread thread_;
};

// ss-server names its UDP port just before it binds it; the kernel's socket table tells
// when it has.
bool waitForUdpPort(std::uint16_t port) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    // The table is reopened on every pass so each pass sees current contents. The loop yields
    // rather than sleeps, so it spins until the port appears or kGuard passes.
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream table("/proc/net/udp");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot;
            std::string local;
            // The first field is the slot number and the second is the local address. The header
            // line yields "local_address" here and never matches.
            fields >> slot >> local;
            if (local == wanted) return true;
        }
        std::this_thread::yield();
    }
    return false;
}

struct Reply {
    Destination from;
    std::string payload;
};

// Sends once and then receives once. The reply is paired with this request only because callers
// wait for each echo before sending again on the same flow.
awaitable<Reply> exchange(PacketConn &conn, const Destination &to, const std::string &payload) {
    co_await guarded(conn.send(to, asio::buffer(payload)));
    // kMaxDatagram sizes the buffer so the largest datagram the flow can deliver fits.
    std::vector<char> buffer(PacketConn::kMaxDatagram);
    const auto [from, size] = co_await guarded(conn.receive(asio::buffer(buffer)));
    co_return Reply{from, std::string(buffer.data(), size)};
}

// A receive waiting when close() comes, and one after it, both end as aborted.
awaitable<void> expectCloseAborts(PacketConn &conn) {
    std::vector<char> buffer(PacketConn::kMaxDatagram);
    // A system_error becomes its code so it can be compared. A receive that actually completes
    // yields an empty code and fails the expectation.
    auto receiving = [&]() -> awaitable<asio::error_code> {
        try {
            co_await conn.receive(asio::buffer(buffer));
        } catch (const std::system_error &error) {
            co_return error.code();
        }
        co_return asio::error_code();
    };
    auto closing = [&]() -> awaitable<void> {
        // The post lets receiving() start waiting before close() runs, so the first check sees a
        // receive that was already pending.
        co_await asio::post(co_await asio::this_coro::executor, useAwaitable);
        conn.close();
    };
    // && runs both coroutines concurrently and waits for both. The receive waiting at close time
    // must end as operation_aborted.
    EXPECT_EQ(co_await guarded(receiving() && closing()), asio::error::operation_aborted);
    // A receive started after close() must be refused the same way.
    EXPECT_EQ(co_await guarded(receiving()), asio::error::operation_aborted);
}

// Hosts are compared as text, so a sender must be reported in the same numeric form the echo
// server gives for itself.
void expectFrom(const Reply &reply, const UdpEchoServer &server) {
    EXPECT_EQ(reply.from.host, server.destination().host);
    EXPECT_EQ(reply.from.port, server.destination().port);
}

TEST(ShadowsocksPacket, SealsAndOpensEachMethodAndRefusesAnyChange) {
    for (const ss::Method method : kMethods) {
        SCOPED_TRACE(static_cast<int>(method));
        // The same password and length give the same key each time, which is why a packet sealed
        // here opens with a key derived again later.
        const Bytes key = ss::masterKey("pw", ss::keySize(method));
        const std::size_t saltSize = ss::keySize(method);
        for (const Bytes &plain : {Bytes{}, bytesOf("x"), Bytes(1500, 0xa5)}) {
            const Bytes packet = ss::sealPacket(method, key, plain);
            // For Aes256Gcm and "x" the packet is 32 + 1 + kTagSize bytes: salt, then ciphertext
            // as long as the plaintext, then the tag.
            ASSERT_EQ(packet.size(), saltSize + plain.size() + ss::kTagSize);
            EXPECT_EQ(ss::openPacket(method, key, packet), plain);
            // A fresh salt each time: the same datagram never seals to the same bytes.
            EXPECT_NE(ss::sealPacket(method, key, plain), packet);
            // Salt, ciphertext and tag are all covered.
            for (const std::size_t at : {std::size_t{0}, saltSize, packet.size() - 1}) {
                // Index saltSize is the first ciphertext byte, or the first tag byte when the
                // plaintext is empty. The last index always lies in the tag.
                if (at >= packet.size()) continue;
                Bytes tampered = packet;
                // Flipping a single bit at each position must make openPacket return an empty
                // result.
                tampered[at] ^= 0x01;
                EXPECT_FALSE(ss::openPacket(method, key, tampered)) << "byte " << at;
            }
            // A key of the right length from another password must fail authentication.
            EXPECT_FALSE(ss::openPacket(method, ss::masterKey("other", saltSize), packet));
            // Dropping the last byte cuts the tag short.
            EXPECT_FALSE(ss::openPacket(method, key, std::span(packet).first(packet.size() - 1)));
        }
        EXPECT_FALSE(ss::openPacket(method, key, Bytes{}));
        // Anything shorter than salt plus tag cannot hold either, even when its bytes are all
        // zero.
        EXPECT_FALSE(ss::openPacket(method, key, Bytes(saltSize + ss::kTagSize - 1, 0)));
    }
    // The same key length, another cipher.
    const Bytes key = ss::masterKey("pw", 32);
    // A 32-byte key fits both ciphers, so only authentication can refuse this packet.
    EXPECT_FALSE(ss::openPacket(ss::Method::Chacha20Poly1305, key, ss::sealPacket(ss::Method::Aes256Gcm, key, bytesOf("data"))));
}

// Each header is a type byte, an address and a big-endian port. size counts only the header bytes,
// and any datagram that follows is left out of it.
TEST(ShadowsocksPacket, ParsesTheAddressHeaderForms) {
    struct Case {
        const char *name;
        Bytes bytes;
        std::optional<ss::ParsedAddress> expected;
    };
    // Type 4, sixteen address bytes, then port 0x01bb = 443, giving a header size of 1 + 16 + 2 =
    // 19.
    const Bytes v6 = {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x35, 0x01, 0xbb};
    // IPv4: 1 + 4 + 2 = 7, with port 0x0035 = 53 and the trailing "hi" not counted. Name: 2 + 11 +
    // 2 = 15, with port 0x0050 = 80. A 255-byte name gives 2 + 255 + 2 = 259, with port 0xffff =
    // 65535. Types 2 and 0x81 are both refused.
    const Case cases[] = {
        {"IPv4", {1, 192, 0, 2, 7, 0x00, 0x35}, ss::ParsedAddress{"192.0.2.7", 53, 7}},
        {"IPv4 with a datagram after it", {1, 10, 0, 0, 1, 0x1f, 0x90, 'h', 'i'}, ss::ParsedAddress{"10.0.0.1", 8080, 7}},
        {"IPv6", v6, ss::ParsedAddress{"2001:db8::35", 443, 19}},
        {"name", concat({3, 11}, concat(bytesOf("example.org"), {0x00, 0x50})), ss::ParsedAddress{"example.org", 80, 15}},
        {"name of 255 bytes", concat({3, 255}, concat(Bytes(255, 'a'), {0xff, 0xff})), ss::ParsedAddress{std::string(255, 'a'), 65535, 259}},
        {"empty", {}, std::nullopt},
        {"type only", {1}, std::nullopt},
        {"IPv4 without its port", {1, 192, 0, 2, 7, 0x00}, std::nullopt},
        {"IPv6 cut short", Bytes(v6.begin(), v6.end() - 1), std::nullopt},
        {"name without its length", {3}, std::nullopt},
        {"name longer than the bytes", concat({3, 12}, concat(bytesOf("example.org"), {0x00, 0x50})), std::nullopt},
        {"empty name", {3, 0, 0x00, 0x50}, std::nullopt},
        {"unknown type", {2, 192, 0, 2, 7, 0x00, 0x35}, std::nullopt},
        {"type with a high bit", {0x81, 192, 0, 2, 7, 0x00, 0x35}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ss::parseAddressHeader(c.bytes);
        // ASSERT stops the loop before expected is dereferenced when only one side holds a value.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, c.expected->host);
        EXPECT_EQ(parsed->port, c.expected->port);
        EXPECT_EQ(parsed->size, c.expected->size);
        // What the sending side writes for the same host reads back the same.
        EXPECT_EQ(ss::addressHeader(parsed->host, parsed->port), Bytes(c.bytes.begin(), c.bytes.begin() + parsed->size));
    }
}

TEST(DirectUdp, ReachesAnyDestinationFromOneFlow) {
    UdpEchoServer first;
    UdpEchoServer second;
    const Outbounds outbounds(json::array({{{"type", "direct"}, {"tag", "direct"}}}));
    runIo([&]() -> awaitable<void> {
        // The flow is opened toward first, yet the same connection is used below to reach second.
        auto conn = co_await guarded(outbounds.find("direct")->listenPacket(first.destination()));
        const std::string large = support::blob(8000);
        const Reply one = co_await exchange(*conn, first.destination(), large);
        EXPECT_EQ(one.payload, large);
        expectFrom(one, first);
        // The same flow, another destination: its reply is let in too.
        const Reply two = co_await exchange(*conn, second.destination(), "second");
        EXPECT_EQ(two.payload, "second");
        expectFrom(two, second);
        // The empty datagram is echoed because the server is not stopping. It is first's second
        // datagram.
        const Reply empty = co_await exchange(*conn, first.destination(), "");
        EXPECT_EQ(empty.payload, "");
        co_await expectCloseAborts(*conn);
        std::string ignored = "late";
        // A send after close() must throw std::system_error.
        EXPECT_THROW(co_await conn->send(first.destination(), asio::buffer(ignored)), std::system_error);
    });
    // first got the 8000-byte blob and the empty datagram, and second got one. serve() counts each
    // datagram before replying, so the totals are complete once runIo returns.
    EXPECT_EQ(first.echoed(), 2);
    EXPECT_EQ(second.echoed(), 1);
}

TEST(DirectUdp, ResolvesNamesAsTheTcpSideDoes) {
    asio::io_context resolving;
    udp::resolver resolver(resolving);
    // The server is placed on the first address the system resolver gives for "localhost", which
    // may be IPv4 or IPv6.
    const auto results = resolver.resolve("localhost", "0");
    ASSERT_FALSE(results.empty());
    // The echo server sits where the system resolver sends "localhost" first.
    UdpEchoServer server(results.begin()->endpoint().address().to_string());
    const Outbounds outbounds(json::array({{{"type", "direct"}, {"tag", "direct"}}}));
    runIo([&]() -> awaitable<void> {
        // The flow is given the name, not an address, yet each reply must name the server's
        // numeric address.
        const Destination byName{"localhost", server.destination().port};
        auto conn = co_await guarded(outbounds.find("direct")->listenPacket(byName));
        // Two exchanges check that the name still reaches the same server on a second send.
        for (const std::string payload : {"first", "again"}) {
            const Reply reply = co_await exchange(*conn, byName, payload);
            EXPECT_EQ(reply.payload, payload);
            expectFrom(reply, server);
        }
        conn->close();
    });
    EXPECT_EQ(server.echoed(), 2);
}

TEST(DirectUdp, AnIpv6FlowAlsoReachesIpv4AndNotTheOtherWayRound) {
    std::optional<UdpEchoServer> v6;
    try {
        // Binding "::1" throws system_error where there is no IPv6 loopback, and GTEST_SKIP then
        // ends the test.
        v6.emplace("::1");
    } catch (const std::system_error &) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    UdpEchoServer v4;
    const Outbounds outbounds(json::array({{{"type", "direct"}, {"tag", "direct"}}}));
    runIo([&]() -> awaitable<void> {
        Outbound &direct = *outbounds.find("direct");
        // A flow opened toward an IPv6 destination must also reach the IPv4 server later on the
        // same connection.
        auto dualStack = co_await guarded(direct.listenPacket(v6->destination()));
        const Reply fromV6 = co_await exchange(*dualStack, v6->destination(), "six");
        EXPECT_EQ(fromV6.payload, "six");
        expectFrom(fromV6, *v6);
        // Sent as a mapped address, reported as the plain IPv4 one.
        const Reply fromV4 = co_await exchange(*dualStack, v4.destination(), "four");
        EXPECT_EQ(fromV4.payload, "four");
        expectFrom(fromV4, v4);
        dualStack->close();

        // A flow opened toward an IPv4 destination must refuse an IPv6 one with DialError.
        auto v4Only = co_await guarded(direct.listenPacket(v4.destination()));
        std::string payload = "six";
        EXPECT_THROW(co_await v4Only->send(v6->destination(), asio::buffer(payload)), DialError);
        v4Only->close();
    });
}

// The UDP relay against shadowsocks-libev's own server, for each method.
class ShadowsocksUdp : public ::testing::TestWithParam<std::string> {};

TEST_P(ShadowsocksUdp, EchoesThroughSsServerAndNamesTheRealSender) {
    const std::string method = GetParam();
    const std::uint16_t port = support::freePort();
    // -u enables the UDP relay, and -v makes ss-server print the log line waited on below. The
    // password differs per method.
    support::ChildProcess server(
        {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw-" + method, "-m", method, "-u", "-v"});
    // Both waits are needed: the log line comes just before the bind, so only the socket table
    // confirms the port is open before the first datagram.
    ASSERT_TRUE(server.waitForLine("udp server listening at")) << server.output();
    ASSERT_TRUE(waitForUdpPort(port)) << server.output();
    UdpEchoServer first;
    UdpEchoServer second;
    const Outbounds outbounds(json::array({{{"type", "shadowsocks"}, {"tag", "proxy"}, {"server", "127.0.0.1"},
                                            {"server_port", port}, {"method", method}, {"password", "pw-" + method}}}));
    runIo([&]() -> awaitable<void> {
        auto conn = co_await guarded(outbounds.find("proxy")->listenPacket(first.destination()));
        // QUIC-sized: ss-server reads at most about 2.7 KiB of one UDP packet.
        const std::string large = support::blob(1400);
        const Reply one = co_await exchange(*conn, first.destination(), large);
        EXPECT_EQ(one.payload, large);
        expectFrom(one, first);
        const Reply two = co_await exchange(*conn, second.destination(), "second");
        EXPECT_EQ(two.payload, "second");
        expectFrom(two, second);
        co_await expectCloseAborts(*conn);
    });
    // Each echo server must have seen exactly one datagram, so the relay neither duplicated nor
    // dropped a request.
    EXPECT_EQ(first.echoed(), 1);
    EXPECT_EQ(second.echoed(), 1);
    // ss-server's log is printed only when something failed.
    if (HasFailure()) std::cerr << "ss-server said:\n" << server.output();
}

INSTANTIATE_TEST_SUITE_P(Methods, ShadowsocksUdp, ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                         [](const auto &info) {
                             std::string name = info.param;
                             // Parameter names may contain only letters, digits and underscores,
                             // so "chacha20-ietf-poly1305" becomes "chacha20_ietf_poly1305".
                             for (char &c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// A stand-in server on loopback answers with packets that must be skipped before the
// one that is good; none of them may end the flow.
TEST(ShadowsocksUdpFlow, SkipsPacketsThatDoNotOpenOrParse) {
    const ss::Method method = ss::Method::Aes128Gcm;
    const Bytes key = ss::masterKey("pw", 16);
    // Documentation addresses: nothing here leaves the stand-in server.
    const Destination dns{"2001:db8::53", 53};
    // The same header prefixes the datagram in both directions, once for the query and once for
    // the good answer.
    const Bytes dnsHeader = ss::addressHeader(dns.host, dns.port);
    runIo([&]() -> awaitable<void> {
        udp::socket fake(co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const Outbounds outbounds(json::array({{{"type", "shadowsocks"}, {"tag", "proxy"}, {"server", "127.0.0.1"},
                                                {"server_port", fake.local_endpoint().port()}, {"method", "aes-128-gcm"}, {"password", "pw"}}}));
        auto conn = co_await guarded(outbounds.find("proxy")->listenPacket(dns));
        std::string query = "query";
        co_await guarded(conn->send(dns, asio::buffer(query)));

        Bytes packet(PacketConn::kMaxDatagram);
        udp::endpoint client;
        const std::size_t size = co_await guarded(fake.async_receive_from(asio::buffer(packet), client, useAwaitable));
        // The flow's first packet must open with the shared key into the destination header
        // followed by "query".
        EXPECT_EQ(ss::openPacket(method, key, std::span(packet).first(size)), concat(dnsHeader, bytesOf("query")));

        // The bad replies are too short to hold a salt and tag, 60 unauthenticated bytes, sealed
        // with the wrong key, sealed with unknown address type 9, and sealed with no header at
        // all.
        const Bytes bad[] = {
            Bytes{1, 2, 3, 4, 5},
            Bytes(60, 0x42),
            ss::sealPacket(method, ss::masterKey("wrong", 16), concat(dnsHeader, bytesOf("forged"))),
            ss::sealPacket(method, key, concat({9, 1, 2, 3, 4, 0, 53}, bytesOf("no address"))),
            ss::sealPacket(method, key, {}),
        };
        // All bad packets go out before the good one, to the client endpoint learned from the
        // query.
        for (const Bytes &reply : bad) co_await fake.async_send_to(asio::buffer(reply), client, useAwaitable);
        const Bytes good = ss::sealPacket(method, key, concat(dnsHeader, bytesOf("answer")));
        co_await fake.async_send_to(asio::buffer(good), client, useAwaitable);

        std::vector<char> buffer(PacketConn::kMaxDatagram);
        const auto [from, received] = co_await guarded(conn->receive(asio::buffer(buffer)));
        EXPECT_EQ(from.host, dns.host);
        EXPECT_EQ(from.port, dns.port);
        EXPECT_EQ(std::string(buffer.data(), received), "answer");
        conn->close();
    });
}

TEST(UdpOutbounds, ASelectorDelegatesToItsChosenMember) {
    UdpEchoServer server;
    const Outbounds outbounds(json::array({{{"type", "selector"}, {"tag", "main"}, {"outbounds", {"blocked", "plain"}}, {"default", "plain"}},
                                           {{"type", "block"}, {"tag", "blocked"}},
                                           {{"type", "direct"}, {"tag", "plain"}}}));
    // The cast exposes choose(). find("main") names a selector, which the code treats as a
    // GroupOutbound.
    auto &group = static_cast<GroupOutbound &>(*outbounds.find("main"));
    runIo([&]() -> awaitable<void> {
        // The group hands the flow to its default member, "plain", which is direct.
        auto conn = co_await guarded(group.listenPacket(server.destination()));
        const Reply reply = co_await exchange(*conn, server.destination(), "through the group");
        EXPECT_EQ(reply.payload, "through the group");
        expectFrom(reply, server);
        conn->close();
        // After choose() the block member is selected, so a new flow through the group must be
        // refused with DialError.
        group.choose(outbounds.find("blocked"));
        EXPECT_THROW(co_await group.listenPacket(server.destination()), DialError);
    });
    // Only the flow opened while "plain" was chosen reached the server.
    EXPECT_EQ(server.echoed(), 1);
}

// Outbounds that carry no UDP refuse a flow: a refusal by configuration is a DialError,
// a protocol the core lacks an UnsupportedProtocol.
TEST(UdpOutbounds, RefuseWhereNoUdpIsCarried) {
    const json shadowsocks = {{"type", "shadowsocks"}, {"server", "127.0.0.1"}, {"server_port", 9}, {"method", "aes-128-gcm"}, {"password", "x"}};
    // Copies the base shadowsocks config and overrides one key, so each case differs from it in a
    // single field.
    auto with = [&](const char *key, const json &value) {
        json config = shadowsocks;
        config[key] = value;
        return config;
    };
    struct Case {
        const char *name;
        json config;
        bool unsupported;
    };
    const Case cases[] = {
        {"block", {{"type", "block"}}, false},
        {"empty group", {{"type", "selector"}, {"outbounds", json::array()}}, false},
        {"protocol without an implementation", {{"type", "vless"}, {"server", "127.0.0.1"}, {"server_port", 9}}, true},
        {"shadowsocks for TCP only", with("network", "tcp"), false},
        {"shadowsocks with a plugin", with("plugin", "obfs-local"), true},
        {"shadowsocks with UDP over TCP", with("udp_over_tcp", true), true},
        {"shadowsocks with UDP over TCP as an object", with("udp_over_tcp", {{"enabled", true}, {"version", 2}}), true},
    };
    // Named, not temporaries: GCC 12 mishandles a braced temporary inside a co_await.
    const Destination dns{"192.0.2.1", 53};
    const Destination web{"192.0.2.1", 80};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each outbound is built on its own, outside an Outbounds set. A group is linked to an
        // empty list, which leaves "empty group" with no member to delegate to.
        const auto outbound = makeOutbound(c.config, "out");
        if (auto *group = dynamic_cast<GroupOutbound *>(outbound.get())) group->link({});
        std::string error;
        bool unsupported = false;
        // Any other exception fails the test through runIo. A listenPacket that succeeds leaves
        // error empty and fails the check below.
        runIo([&]() -> awaitable<void> {
            try {
                co_await guarded(outbound->listenPacket(dns));
            } catch (const UnsupportedProtocol &refusal) {
                unsupported = true;
                error = refusal.what();
            } catch (const DialError &refusal) {
                error = refusal.what();
            }
        });
        EXPECT_FALSE(error.empty());
        // A configuration refusal must stay a DialError, while a missing protocol must be an
        // UnsupportedProtocol.
        EXPECT_EQ(unsupported, c.unsupported) << error;
    }
    // "network": "udp" leaves TCP out in the same way.
    const auto udpOnly = makeOutbound(with("network", "udp"), "out");
    runIo([&]() -> awaitable<void> {
        // With "network" set to "udp", a TCP dial carrying no initial data must also be refused
        // with DialError.
        EXPECT_THROW(co_await guarded(udpOnly->dial(web, asio::const_buffer())), DialError);
    });
}

}  // namespace
