// nimbra-tun-helper: the strictness of its protocol, the helper itself run as root in a
// network namespace of the test (what it keeps of its privileges, what it refuses, what it
// clears when its core goes), and an unprivileged core tunnelling through it, the helper
// given CAP_NET_ADMIN with setcap as scripts/install-tun-helper does.
#include "core_test_support.h"
#include "netns_support.h"
#include "tun_helper_channel.h"
#include "tun_helper_client.h"
#include "tun_helper_protocol.h"

#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace nimbra::test;
using namespace nimbra::ostrel::tunhelper;
using nimbra::ostrel::IpPrefix;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a wire frame: a big-endian 32-bit length that counts the version and kind bytes plus the
// payload, then the version byte, the kind byte and the payload. An empty payload gives length 2
// and six bytes in all.
Bytes frame(std::uint8_t kind, const Bytes &payload, std::uint8_t version = kProtocolVersion) {
    const auto length = static_cast<std::uint32_t>(payload.size() + 2);
    Bytes out = {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length), version, kind};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Concatenates the parts in order. The builders below use it to append one field after another.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Encodes a device name as one length byte followed by its characters, so "tun0" becomes five
// bytes: 4, 't', 'u', 'n', '0'.
Bytes name(const std::string &text) {
    Bytes out = {std::uint8_t(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Big-endian encoders for the 32-bit MTU and the 16-bit list counts of a route request.
Bytes u32(std::uint32_t value) { return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)}; }
Bytes u16(std::uint16_t value) { return {std::uint8_t(value >> 8), std::uint8_t(value)}; }

Bytes range(const std::string &text) {
    const IpPrefix prefix = IpPrefix::from(text);
    Bytes out = {std::uint8_t(prefix.v6 ? 6 : 4)};
    out.insert(out.end(), prefix.address.begin(), prefix.address.begin() + static_cast<std::ptrdiff_t>(prefix.addressSize()));
    out.push_back(std::uint8_t(prefix.length));
    return out;
}

// A ConfigureDevice frame: the name, the MTU, one byte counting the addresses, then each address
// as a range. The byte offsets used in the refusal test follow from this layout.
Bytes configure(const std::string &device, std::uint32_t mtu, const std::vector<std::string> &addresses) {
    Bytes out = join({name(device), u32(mtu), {std::uint8_t(addresses.size())}});
    for (const auto &address : addresses) out = join({out, range(address)});
    return frame(std::uint8_t(Operation::ConfigureDevice), out);
}

// An ApplyRoutes frame: one flags byte, then the route list, the IPv4 exclusions and the IPv6
// exclusions, each as a 16-bit count followed by its ranges.
Bytes routes(std::uint8_t flags, const std::vector<std::string> &route, const std::vector<std::string> &exclude4,
             const std::vector<std::string> &exclude6) {
    Bytes out = {flags};
    for (const auto *list : {&route, &exclude4, &exclude6}) {
        out = join({out, u16(std::uint16_t(list->size()))});
        for (const auto &text : *list) out = join({out, range(text)});
    }
    return frame(std::uint8_t(Operation::ApplyRoutes), out);
}

// Gives the decoder's reason for refusing the bytes, or "(accepted)" when they decode into a
// Request. The tests can then compare a single string either way.
std::string refusal(const Bytes &bytes) {
    const auto decoded = decodeRequest(bytes);
    const auto *why = std::get_if<std::string>(&decoded);
    return why ? *why : std::string("(accepted)");
}

// Encodes and decodes one request of each kind. Every field is compared, including those the
// operation leaves unset, so the defaults must come back unchanged too.
TEST(TunHelperProtocol, RequestsSurviveTheRoundTrip) {
    Request configureRequest;
    configureRequest.operation = Operation::ConfigureDevice;
    configureRequest.name = "nimbra-tun";
    configureRequest.mtu = 1400;
    configureRequest.addresses = {IpPrefix::from("172.19.0.1/30"), IpPrefix::from("fdfe:dcba:9876::1/126")};
    Request routeRequest;
    routeRequest.operation = Operation::ApplyRoutes;
    routeRequest.routes = {true, true, {IpPrefix::from("1.2.3.0/24"), IpPrefix::from("2001:db8::/32")},
                           {IpPrefix::from("10.0.0.0/8")}, {IpPrefix::from("fc00::/7")}};
    Request intactRequest;
    intactRequest.operation = Operation::Intact;
    intactRequest.routed = true;
    Request openRequest;
    openRequest.operation = Operation::OpenDevice;
    openRequest.name = "nimbra0";
    Request markRequest;
    markRequest.operation = Operation::MarkSocket;

    // Copies into an initializer list, so each request is checked on its own copy.
    for (const Request &request : {configureRequest, routeRequest, intactRequest, openRequest, markRequest}) {
        const auto decoded = decodeRequest(encodeRequest(request));
        ASSERT_TRUE(std::holds_alternative<Request>(decoded)) << std::get<std::string>(decoded);
        const Request &back = std::get<Request>(decoded);
        EXPECT_EQ(back.operation, request.operation);
        EXPECT_EQ(back.name, request.name);
        EXPECT_EQ(back.mtu, request.mtu);
        EXPECT_EQ(back.addresses, request.addresses);
        EXPECT_EQ(back.routes.ipv6, request.routes.ipv6);
        EXPECT_EQ(back.routes.strictRoute, request.routes.strictRoute);
        EXPECT_EQ(back.routes.routeAddresses, request.routes.routeAddresses);
        EXPECT_EQ(back.routes.excludeV4, request.routes.excludeV4);
        EXPECT_EQ(back.routes.excludeV6, request.routes.excludeV6);
        EXPECT_EQ(back.routed, request.routed);
    }
}

// Each hand-made frame must be refused with a reason that contains the expected phrase. The
// mutated frames below are valid requests with single bytes overwritten at offsets that follow
// from the builders.
TEST(TunHelperProtocol, RefusesEverythingTheHelperDoesNotServe) {
    const Bytes hello = frame(std::uint8_t(Operation::Hello), {});
    Bytes longer = hello;
    // Raises the low byte of hello's length from 2 to 3. The header then claims one byte more than
    // the frame holds.
    longer[3] += 1;
    Bytes tooMany = routes(0, {}, {}, {});
    // Offsets 7 and 8 hold the route list's 16-bit count: 4 header bytes, the version, the kind,
    // then the flags byte at offset 6.
    tooMany[7] = 0x04;  // 1025 route addresses announced
    tooMany[8] = 0x01;
    Bytes badFamily = configure("nimbra-tun", 1400, {"172.19.0.1/30"});
    // Offset 22 is the family byte of the first address: 6 header bytes, 11 for the length byte
    // and "nimbra-tun", 4 for the MTU and 1 for the address count.
    badFamily[6 + 11 + 4 + 1] = 5;
    Bytes v4TooLong = configure("nimbra-tun", 1400, {"172.19.0.1/30"});
    // The last byte of a one-address configure frame is that address's prefix length.
    v4TooLong.back() = 33;
    Bytes v6TooLong = routes(0, {"2001:db8::/32"}, {}, {});
    // Offset 26 is the prefix length of the first IPv6 route: 6 header bytes, the flags byte, the
    // 2-byte count, the family byte and 16 address bytes.
    v6TooLong[6 + 1 + 2 + 1 + 16] = 129;
    // Seventeen copies of one address, which is one more than the 16 the decoder allows, as the
    // "17 interface addresses" case expects.
    std::vector<std::string> seventeen(17, "172.19.0.1/30");

    const struct {
        const char *what;
        Bytes frame;
        const char *says;
    } cases[] = {
        {"a name not ours", frame(2, name("tun0")), "does not start with \"nimbra\""},
        {"an empty name", frame(2, name("")), "0 characters"},
        {"a name of 16 characters", frame(2, name("nimbra-tun-12345")), "16 characters"},
        {"an underscore", frame(2, name("nimbra_tun")), "characters other than"},
        {"capitals", frame(2, name("nimbra-TUN")), "characters other than"},
        {"a slash", frame(2, name("nimbra/x")), "characters other than"},
        {"a space", frame(2, name("nimbra x")), "characters other than"},
        {"a NUL", frame(2, name(std::string("nimbra\0x", 8))), "characters other than"},
        {"configure: a name not ours", configure("eth0", 1400, {"172.19.0.1/30"}), "does not start"},
        {"MTU 575", configure("nimbra-tun", 575, {"172.19.0.1/30"}), "MTU 575"},
        {"MTU 65536", configure("nimbra-tun", 65536, {"172.19.0.1/30"}), "MTU 65536"},
        {"MTU 0", configure("nimbra-tun", 0, {"172.19.0.1/30"}), "MTU 0"},
        {"no address", configure("nimbra-tun", 1400, {}), "0 interface addresses"},
        {"17 addresses", configure("nimbra-tun", 1400, seventeen), "17 interface addresses"},
        {"loopback", configure("nimbra-tun", 1400, {"127.0.0.2/8"}), "loopback"},
        {"unspecified", configure("nimbra-tun", 1400, {"0.0.0.0/8"}), "loopback, multicast or unspecified"},
        {"multicast", configure("nimbra-tun", 1400, {"224.0.0.1/32"}), "loopback, multicast"},
        {"broadcast", configure("nimbra-tun", 1400, {"255.255.255.255/32"}), "loopback, multicast"},
        {"IPv6 loopback", configure("nimbra-tun", 1400, {"::1/128"}), "loopback"},
        {"IPv6 multicast", configure("nimbra-tun", 1400, {"ff02::1/128"}), "multicast"},
        {"a subnet over a default route", configure("nimbra-tun", 1400, {"10.0.0.1/7"}), "too wide"},
        {"an IPv6 subnet too wide", configure("nimbra-tun", 1400, {"fd00::1/8"}), "too wide"},
        {"family 5", badFamily, "malformed configure device"},
        {"IPv4 /33", v4TooLong, "malformed"},
        {"IPv6 /129", v6TooLong, "malformed apply routes"},
        {"an IPv6 range among the IPv4 exclusions", routes(0, {}, {"fc00::/7"}, {}), "is not IPv4"},
        {"an IPv4 range among the IPv6 exclusions", routes(0, {}, {}, {"10.0.0.0/8"}), "is not IPv6"},
        {"more than 1024 ranges", tooMany, "more than 1024"},
        {"unknown route flags", routes(4, {}, {}, {}), "unknown flags"},
        {"operation 0", frame(0, {}), "unknown operation 0"},
        {"operation 8", frame(8, {}), "unknown operation 8"},
        {"operation 255", frame(255, {}), "unknown operation 255"},
        {"version 0", frame(1, {}, 0), "protocol version 0"},
        {"version 2", frame(1, {}, 2), "protocol version 2"},
        {"a length beyond the frame", longer, "does not match"},
        {"a byte after the payload", join({hello, {0}}), "does not match"},
        {"a byte too many inside the length", frame(1, {0}), "1 bytes too many"},
        {"intact with routed 2", frame(6, {2}), "malformed intact"},
        {"five bytes", Bytes(5, 0), "truncated frame"},
        {"nothing", Bytes{}, "truncated frame"},
        {"a frame over 64 KiB", frame(1, Bytes(kMaxFrame, 0)), "too large"},
    };
    // An accepted frame yields "(accepted)", which contains none of the phrases, so a wrongly
    // accepted case fails here and names itself.
    for (const auto &c : cases) {
        const std::string why = refusal(c.frame);
        EXPECT_NE(why.find(c.says), std::string::npos) << c.what << ": " << why;
    }
}

// Each valid request is first confirmed to be accepted. Then every shorter prefix of it must be
// refused.
TEST(TunHelperProtocol, EveryTruncationOfAValidRequestIsRefused) {
    for (const Bytes &valid : {configure("nimbra-tun", 1400, {"172.19.0.1/30", "fdfe::1/126"}),
                               routes(3, {"1.2.3.0/24", "2001:db8::/32"}, {"10.0.0.0/8"}, {"fc00::/7"}), frame(2, name("nimbra-tun"))}) {
        ASSERT_EQ(refusal(valid), "(accepted)");
        for (std::size_t size = 0; size < valid.size(); ++size) {
            Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(size));
            EXPECT_NE(refusal(cut), "(accepted)") << size;
            // The same with its length field made to agree: the payload's reader must see it.
            if (size >= 6) {
                // With size 6 the length becomes 2, leaving only the version and kind with an
                // empty payload. Each larger size leaves a shorter payload that the length now
                // vouches for, so only the payload's own reader can catch it.
                const auto length = static_cast<std::uint32_t>(size - 4);
                for (int i = 0; i < 4; ++i) cut[std::size_t(i)] = std::uint8_t(length >> (24 - 8 * i));
                EXPECT_NE(refusal(cut), "(accepted)") << "agreeing length, " << size;
            }
        }
    }
}

// These cases build an answer as a frame whose kind byte is the status. Its payload is a flag
// byte, a 16-bit text length, then the text.
TEST(TunHelperProtocol, AnswersAreReadStrictly) {
    const Answer sent{Status::Unavailable, true, "no device"};
    const auto back = decodeAnswer(encodeAnswer(sent));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, Status::Unavailable);
    EXPECT_TRUE(back->flag);
    EXPECT_EQ(back->text, "no device");
    const Bytes good = encodeAnswer(Answer{Status::Ok, false, "abc"});
    // Every prefix of a valid answer, from empty up to one byte short, must be rejected.
    for (std::size_t size = 0; size < good.size(); ++size) EXPECT_FALSE(decodeAnswer(Bytes(good.begin(), good.begin() + long(size)))) << size;
    EXPECT_FALSE(decodeAnswer(frame(4, {0, 0, 0})));                // unknown status
    EXPECT_FALSE(decodeAnswer(frame(0, {2, 0, 0})));                // flag neither 0 nor 1
    EXPECT_FALSE(decodeAnswer(frame(0, {0, 0, 1})));                // text longer than the frame
    EXPECT_FALSE(decodeAnswer(frame(0, {0, 0, 0, 'x'})));           // a byte after the text
    EXPECT_FALSE(decodeAnswer(frame(0, {0, 0, 0}, 2)));             // another version
    // The minimal valid answer: status 0, flag 0 and empty text.
    EXPECT_TRUE(decodeAnswer(frame(0, {0, 0, 0})));
}

// --- the helper itself, as root, in a namespace of the test ---

bool haveRootAndTun() { return ::geteuid() == 0 && std::filesystem::exists("/dev/net/tun"); }

// The status line of a process ("" when it is gone).
std::string statusField(pid_t pid, const std::string &field) {
    // When the process is gone the file does not open, the loop reads nothing, and the result is
    // empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The match requires "Name:" at the start of the line, so a field whose name is a prefix
        // of another is not confused with it.
        if (line.rfind(field + ":", 0) == 0) {
            // Skips the spaces or tabs after the colon. A field with nothing after it, such as
            // "Groups:" for a process without supplementary groups, gives the empty string.
            const std::size_t value = line.find_first_not_of(" \t", field.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return {};
}

// Counts a process as gone when its status file is missing or it is a zombie ('Z'), meaning it has
// exited but has not been reaped.
bool processGone(pid_t pid) {
    const std::string state = statusField(pid, "State");
    return state.empty() || state[0] == 'Z';
}

// Polls the condition, yielding between tries, and gives up once kGuardSeconds have passed. It
// returns whether the condition ever held.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGuardSeconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The helper opens /dev/net/tun as an ordinary user, as desktops allow (udev makes it 0666).
// Where this machine keeps it root's alone, the test gives its own processes a node open to
// all in a mount namespace of theirs, and leaves the machine's as it is.
class OpenTunNode {
public:
    // Does nothing when stat fails or the real node already grants read and write to everyone.
    // Then node_ stays empty, and both mountForThisThread and prefix become no-ops.
    OpenTunNode() {
        struct stat real {};
        if (::stat("/dev/net/tun", &real) != 0 || (real.st_mode & 0666) == 0666) return;
        folder_ = std::filesystem::temp_directory_path() / ("nimbra-tun-node-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        node_ = folder_ / "tun";
        // Creates a character device with the real node's device number. The explicit chmod sets
        // 0666 even where the umask trimmed the mode given to mknod. A failure is only recorded,
        // and the fixtures skip on it.
        if (::mknod(node_.c_str(), S_IFCHR | 0666, real.st_rdev) != 0 || ::chmod(node_.c_str(), 0666) != 0) failure_ = std::string("mknod: ") + std::strerror(errno);
    }
    // Removes the per-process folder and its node, ignoring errors.
    ~OpenTunNode() {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    const std::string &failure() const { return failure_; }
    // For the calling thread only (and what it starts): the open node over /dev/net/tun.
    void mountForThisThread() const {
        // Without a node of its own, the real one is already open to all.
        if (node_.empty()) return;
        // The new mount namespace applies to this thread and what it starts. Making "/"
        // recursively private before the bind keeps the bind from spreading to the host's mounts.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(node_.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("cannot mount the open TUN node");
    }
    // A command prefix that does the same for a child process.
    std::vector<std::string> prefix() const {
        // The node's path becomes the shell's $0. The program arguments appended after this prefix
        // become "$@" and are exec'd inside the private mount namespace once the bind has
        // succeeded.
        if (node_.empty()) return {};
        return {"unshare", "--mount", "--propagation", "private", "sh", "-c", "mount --bind \"$0\" /dev/net/tun && exec \"$@\"",
                node_.string()};
    }

private:
    std::filesystem::path folder_, node_;
    std::string failure_;
};

// Starts as Refused, so an exchange that gets no decodable answer reads as a refusal.
struct Exchange {
    Status status = Status::Refused;
    bool flag = false;
    std::string text;
    UniqueFd fd;
};

class HelperAsRoot : public ::testing::Test {
protected:
    // The helper is started from a thread inside the client namespace that also holds the open TUN
    // node. The helper therefore inherits both that network namespace and that mount namespace.
    void SetUp() override {
        if (!haveRootAndTun()) GTEST_SKIP() << "the helper's namespace tests need root and /dev/net/tun";
        ASSERT_EQ(spaces.failure(), "") << "could not build the test's namespaces";
        if (!node.failure().empty()) GTEST_SKIP() << "cannot make a TUN node open to all: " << node.failure();
        TestNamespaces::runIn(spaces.client(), [&] {
            node.mountForThisThread();
            process = nimbra::ostrel::startTunHelper(TUN_HELPER);
        });
        // The fixture takes ownership of the helper's end of the socket.
        socket.reset(process.socket);
    }
    // Closing the socket first lets the helper notice its core is gone and exit, as the test below
    // shows. Otherwise waitpid would wait on a helper still serving. A pid of -1 means a test
    // already reaped it.
    void TearDown() override {
        socket.reset();
        if (process.pid > 0) ::waitpid(process.pid, nullptr, 0);
    }
    // Sends one frame, optionally passing a descriptor, and waits up to kGuardSeconds for the
    // reply. A received descriptor, as OpenDevice returns, is moved into the result.
    Exchange ask(const Bytes &request, int passFd = -1) {
        Exchange out;
        EXPECT_TRUE(sendFrame(socket.get(), request, passFd));
        Received received = receiveFrame(socket.get(), kGuardSeconds * 1000);
        const auto answer = decodeAnswer(received.frame);
        if (!answer) {
            out.text = "(no answer)";
            return out;
        }
        out.status = answer->status;
        out.flag = answer->flag;
        out.text = answer->text;
        out.fd = std::move(received.fd);
        return out;
    }
    std::string inClient(const std::string &command) { return shellOutput("ip -n " + spaces.client() + " " + command); }

    TestNamespaces spaces;
    OpenTunNode node;
    nimbra::ostrel::TunHelperProcess process;
    UniqueFd socket;
};

// Checks the helper's identity and limits first, then walks it through the only order it accepts:
// open the device, configure it, route through it, and mark sockets.
TEST_F(HelperAsRoot, KeepsOnlyNetAdminAsNobodyAndServesOnlyItsOwnDevice) {
    const Exchange hello = ask(frame(1, {}));
    ASSERT_EQ(hello.status, Status::Ok) << hello.text;
    EXPECT_TRUE(hello.flag) << "root keeps CAP_NET_ADMIN";
    // The four fields are the real, effective, saved and filesystem IDs, all 65534.
    EXPECT_EQ(statusField(process.pid, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusField(process.pid, "Gid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusField(process.pid, "Groups"), "");
    // A mask of 0x1000 is bit 12, CAP_NET_ADMIN, alone. The bounding set holds only it as well,
    // and the inheritable and ambient sets are empty.
    EXPECT_EQ(statusField(process.pid, "CapEff"), "0000000000001000");
    EXPECT_EQ(statusField(process.pid, "CapPrm"), "0000000000001000");
    EXPECT_EQ(statusField(process.pid, "CapBnd"), "0000000000001000");
    EXPECT_EQ(statusField(process.pid, "CapInh"), "0000000000000000");
    EXPECT_EQ(statusField(process.pid, "CapAmb"), "0000000000000000");
    EXPECT_EQ(statusField(process.pid, "NoNewPrivs"), "1");

    // Configuring and routing are refused until a device has been opened, and a name not starting
    // with "nimbra" is refused outright.
    EXPECT_EQ(ask(configure("nimbra-t1", 1400, {"172.19.0.1/30"})).status, Status::Refused) << "no device yet";
    EXPECT_EQ(ask(routes(2, {}, {}, {})).status, Status::Refused) << "nothing to route through yet";
    EXPECT_EQ(ask(frame(2, name("tun0"))).status, Status::Refused);

    Exchange opened = ask(frame(2, name("nimbra-t1")));
    ASSERT_EQ(opened.status, Status::Ok) << opened.text;
    ASSERT_TRUE(opened.fd);
    ifreq info{};
    // TUNGETIFF confirms the passed descriptor is attached to the TUN device of the requested
    // name.
    ASSERT_EQ(::ioctl(opened.fd.get(), TUNGETIFF, &info), 0);
    EXPECT_STREQ(info.ifr_name, "nimbra-t1");
    // After the first open, both opening and configuring another name are refused.
    EXPECT_EQ(ask(frame(2, name("nimbra-t2"))).status, Status::Refused) << "one device a helper";
    EXPECT_EQ(ask(configure("nimbra-t2", 1400, {"172.19.0.1/30"})).status, Status::Refused);

    const Exchange configured = ask(configure("nimbra-t1", 1400, {"172.19.0.1/30"}));
    ASSERT_EQ(configured.status, Status::Ok) << configured.text;
    // Checks the result in the client namespace with ip, not through the helper's own answer.
    const std::string link = inClient("addr show dev nimbra-t1");
    EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
    EXPECT_NE(link.find("172.19.0.1/30"), std::string::npos) << link;

    // The single IPv4 exclusion is expected to appear as rule 9001, between the fwmark rule 9000
    // and the catch-all rule 9003 that sends everything to table 2022.
    const Exchange routed = ask(routes(2, {}, {"192.168.0.0/16"}, {}));
    ASSERT_EQ(routed.status, Status::Ok) << routed.text;
    const std::string rules = inClient("rule");
    EXPECT_NE(rules.find("9000:\tfrom all fwmark 0x2022 lookup main"), std::string::npos) << rules;
    EXPECT_NE(rules.find("9001:\tfrom all to 192.168.0.0/16 lookup main"), std::string::npos) << rules;
    EXPECT_NE(rules.find("9003:\tfrom all lookup 2022"), std::string::npos) << rules;
    EXPECT_NE(inClient("route show table 2022").find("default dev nimbra-t1"), std::string::npos);
    // Operation 6 with routed set to 1 asks whether the routes are still in place. The answer's
    // flag says they are.
    EXPECT_TRUE(ask(frame(6, {1})).flag) << "intact";

    // Marking: an IP socket only, and only with the core's mark.
    EXPECT_EQ(ask(frame(7, {})).status, Status::Refused) << "no socket came";
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_EQ(ask(frame(7, {}), pipeFds[0]).status, Status::Refused);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // Only a socket of an IP family is marked. The pipe above and the missing descriptor are
    // refused, and SO_MARK is then read back to confirm the mark was set.
    Socket udp(openSocket(AF_INET, SOCK_DGRAM));
    EXPECT_EQ(ask(frame(7, {}), udp.handle()).status, Status::Ok);
    std::uint32_t mark = 0;
    socklen_t size = sizeof mark;
    ASSERT_EQ(::getsockopt(udp.handle(), SOL_SOCKET, SO_MARK, &mark, &size), 0);
    EXPECT_EQ(mark, kFirewallMark);
    // A descriptor that arrives with any request other than MarkSocket is refused.
    EXPECT_EQ(ask(frame(1, {}), udp.handle()).status, Status::Refused) << "a descriptor with another request";

    // Garbage is refused and the helper goes on serving.
    EXPECT_EQ(ask(Bytes{0xde, 0xad, 0xbe, 0xef, 0x00, 0x00, 0x01}).status, Status::Refused);
    // A valid hello after the garbage shows the helper is still serving.
    EXPECT_EQ(ask(frame(1, {})).status, Status::Ok);

    // The core goes: the helper removes its routes and ends; the device goes with the core's descriptor.
    socket.reset();
    int status = -1;
    ASSERT_EQ(::waitpid(process.pid, &status, 0), process.pid);
    // Already reaped here, so TearDown must not wait on it again.
    process.pid = -1;
    const std::string after = inClient("rule");
    for (const char *priority : {"9000:", "9001:", "9003:"}) EXPECT_EQ(after.find(priority), std::string::npos) << after;
    EXPECT_EQ(inClient("route show table 2022"), "");
    // The device lives as long as any descriptor to it stays open. Closing the one the helper
    // passed makes it vanish.
    EXPECT_NE(inClient("link").find("nimbra-t1"), std::string::npos) << "still held by the core's descriptor";
    opened.fd.reset();
    EXPECT_EQ(inClient("link").find("nimbra-t1"), std::string::npos);
}

// Run without the socket a core would hand it, the helper exits with status 2 and says why.
TEST(TunHelperStart, RefusesToRunWithoutTheCoresSocket) {
    ChildProcess plain({TUN_HELPER});
    EXPECT_EQ(plain.wait(), 2);
    EXPECT_NE(plain.output().find("started by the Nimbra core only"), std::string::npos) << plain.output();
}

// Which helper the core takes: beside its own code or the installed copy, the one with the
// capability first. Both places are tmpfs mounts of a private mount namespace of one thread.
TEST(TunHelperChoice, PrefersTheCopyThatCarriesTheCapability) {
    // Both candidate places are covered by tmpfs, so they start empty whatever is installed on the
    // machine. The expected picks are none, beside without capability, installed with it, and then
    // beside once it has the capability too.
    if (!haveRootAndTun()) GTEST_SKIP() << "needs root for the mounts";
    if (shell("command -v setcap >/dev/null") != 0) GTEST_SKIP() << "setcap (libcap2-bin) is not installed";
    const std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "nimbra-tun-helper";
    const std::filesystem::path installed = nimbra::ostrel::kInstalledTunHelper;
    // Read first: the mounts may cover the folder it is in.
    const std::string program = readFileText(TUN_HELPER);
    ASSERT_FALSE(program.empty());
    std::vector<std::string> chosen;
    // A separate thread, joined at once, keeps the unshared mount namespace and its tmpfs mounts
    // away from the rest of the test process.
    std::thread([&] {
        auto pick = [] {
            const auto helper = nimbra::ostrel::findTunHelper();
            return helper ? helper->string() : std::string("(none)");
        };
        // Writes a copy with the owner's full rights and execute for others. With the flag set, it
        // also gives the copy CAP_NET_ADMIN as a file capability.
        auto copy = [&](const std::filesystem::path &to, bool capability) {
            std::filesystem::create_directories(to.parent_path());
            std::ofstream(to, std::ios::binary) << program;
            std::filesystem::permissions(to, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
            if (capability) shell("setcap cap_net_admin+ep " + to.string());
        };
        // "/" is made private first so the tmpfs mounts do not reach the host. The installed
        // copy's grandparent folder is covered so the folder it sits in must be created again.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", installed.parent_path().parent_path().c_str(), "tmpfs", 0, "mode=755") != 0 ||
            ::mount("none", beside.parent_path().c_str(), "tmpfs", 0, "mode=755") != 0) {
            chosen.push_back("cannot mount");
            return;
        }
        chosen.push_back(pick());
        copy(beside, false);
        chosen.push_back(pick());
        copy(installed, true);
        chosen.push_back(pick());
        shell("setcap cap_net_admin+ep " + beside.string());
        chosen.push_back(pick());
    }).join();
    // The last pick shows that when both copies carry the capability, the one beside the core's
    // code wins.
    const std::vector<std::string> expected = {"(none)", beside.string(), installed.string(), beside.string()};
    EXPECT_EQ(chosen, expected);
}

// --- an unprivileged core through the helper ---

constexpr const char *kMethod = "aes-256-gcm";
constexpr const char *kPassword = "tun-helper-test-password";
constexpr std::uint16_t kSsPort = 8388;

// Every process whose command line holds `argument`.
std::vector<pid_t> processesWith(const std::string &argument) {
    // Scans the numeric entries of /proc and searches each raw command line, whose arguments are
    // NUL-separated, for the text.
    std::vector<pid_t> out;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string id = entry.path().filename();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = readFileText(entry.path() / "cmdline");
        if (cmdline.find(argument) != std::string::npos) out.push_back(std::stoi(id));
    }
    return out;
}

// The helper's pid, from the core's log line that names it.
pid_t helperPid(const std::string &log) {
    // std::stoi stops at the first non-digit, so text after the number on the same line does no
    // harm. The result is -1 when the log has no such line.
    const std::string marker = "runs as pid ";
    const std::size_t at = log.find(marker);
    return at == std::string::npos ? -1 : std::stoi(log.substr(at + marker.size()));
}

class UnprivilegedCore : public ::testing::Test {
protected:
    // File capabilities are ignored on a nosuid mount, so the test skips there rather than fail.
    // The folder is opened to all because the core runs as nobody and writes its log and files
    // there.
    void SetUp() override {
        if (!haveRootAndTun()) GTEST_SKIP() << "network namespaces and /dev/net/tun need root";
        if (shell("command -v setcap >/dev/null") != 0) GTEST_SKIP() << "setcap (libcap2-bin) is not installed";
        ASSERT_EQ(spaces.failure(), "") << "could not build the test's namespaces";
        if (!node.failure().empty()) GTEST_SKIP() << "cannot make a TUN node open to all: " << node.failure();
        base = std::filesystem::temp_directory_path() / ("nimbra-tun-helper-" + std::to_string(::getpid()));
        struct statvfs mount {};
        std::filesystem::create_directories(base);
        if (::statvfs(base.c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID))
            GTEST_SKIP() << base << " is mounted nosuid: file capabilities would not apply";
        std::filesystem::permissions(base, std::filesystem::perms::all);
        // The core's folder as an installation has it: the library and the helper beside it.
        coreFolder = base / "core";
        std::filesystem::create_directories(coreFolder);
        // The helper is installed later into this same folder, beside the library link, so each
        // test chooses which helper the core finds.
        std::filesystem::create_symlink(OSTREL_CORE_LIBRARY, coreFolder / "libostrel_core.so");
        // The web server is built on a thread in the server namespace, so its sockets live there.
        // ss-server is started through that namespace's exec prefix.
        TestNamespaces::runIn(spaces.server(), [&] { web = std::make_unique<ThreadedHttpServer>(kOutside); });
        ss = std::make_unique<SsServer>(spaces.exec(spaces.server()), kServerVeth, kSsPort, kMethod, kPassword);
    }
    void TearDown() override {
        // The runner is dropped before the folder it uses is removed.
        runner.reset();
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    // Copies the program into the core's folder with mode 0755. When asked, it adds CAP_NET_ADMIN
    // with setcap as the install script does. A failing setcap ends only this helper function
    // through ASSERT.
    void installHelper(const std::filesystem::path &from, bool withCapability) {
        const auto helper = coreFolder / "nimbra-tun-helper";
        std::filesystem::copy_file(from, helper, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(helper, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
        if (withCapability) {
            ASSERT_EQ(shell("setcap cap_net_admin+ep " + helper.string()), 0);
        }
    }
    // The core in the client namespace as nobody, with no capability of its own; its start error.
    std::string startCore() {
        const nlohmann::ordered_json tun = {{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "nimbra-tun"},
                                            {"address", {"172.19.0.1/30"}}, {"mtu", 1400}, {"auto_route", true},
                                            {"strict_route", true}};
        // No range is excluded: the core's own connection to ss-server leaves around the
        // tunnel only because the helper marked its socket.
        const nlohmann::ordered_json config = {
            {"log", {{"level", "debug"}}},
            {"inbounds", {tun}},
            {"outbounds", {{{"type", "shadowsocks"}, {"tag", "proxy"}, {"server", kServerVeth}, {"server_port", kSsPort},
                            {"method", kMethod}, {"password", kPassword}}}},
            {"route", {{"final", "proxy"}}}};
        const auto file = base / "config.json";
        std::ofstream(file) << config.dump();
        // The chain is: the optional private mount of the open node, entry into the client
        // namespace, then setpriv dropping to uid and gid 65534 with no groups and no inheritable
        // capabilities, and finally the runner with the library, the folder and the config.
        std::vector<std::string> args = node.prefix();
        for (const std::string &part : spaces.exec(spaces.client())) args.push_back(part);
        args.insert(args.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", TUN_CORE_RUNNER,
                                 (coreFolder / "libostrel_core.so").string(), base.string(), "json", file.string()});
        runner = std::make_unique<ChildProcess>(args);
        if (!runner->waitForLine("started:")) return "runner ended: " + runner->output();
        const std::string output = runner->output();
        const std::size_t at = output.find("started:");
        // The 9 skips the 8 characters of "started:" and the one character after them, and the
        // text is taken up to the end of that line. For "started: tun unavailable: x" the result
        // is "tun unavailable: x".
        return output.substr(at + 9, output.find('\n', at) - at - 9);
    }
    pid_t runnerPid() {
        // The config path appears only on the core's command line, and exactly one match is
        // required, otherwise -1 is returned.
        const auto pids = processesWith((base / "config.json").string());
        return pids.size() == 1 ? pids.front() : -1;
    }
    std::string clientRules() { return shellOutput("ip -n " + spaces.client() + " rule"); }
    std::string clientLinks() { return shellOutput("ip -n " + spaces.client() + " link"); }
    std::string coreLog() { return readFileText(base / "singbox.log"); }
    // True only when none of the rule priorities 9000 to 9003 remain and no nimbra-tun link is
    // left in the client namespace.
    bool routedAway() {
        const std::string rules = clientRules();
        for (const char *priority : {"9000:", "9001:", "9002:", "9003:"}) {
            if (rules.find(priority) != std::string::npos) return false;
        }
        return clientLinks().find("nimbra-tun") == std::string::npos;
    }
    // A download from a plain socket in the client namespace, through the tunnel and ss-server.
    void expectTunnelled() {
        // The socket is opened by a thread in the client namespace without any mark, so only the
        // routes can carry it into the tunnel.
        std::string body;
        TestNamespaces::runIn(spaces.client(), [&] { body = plainGetFrom(kOutside, web->port(), "/blob/100000"); });
        EXPECT_TRUE(body == blob(100000)) << body.size() << " bytes\n" << coreLog();
        ASSERT_FALSE(web->peers().empty());
        // The server's last peer must be something other than the client's own address, which
        // shows ss-server relayed the download.
        EXPECT_NE(web->peers().back(), kClientVeth) << "came straight from the client, not through ss-server";
    }
    // Connection: close lets the server end the stream, so reading what arrives stops at the end
    // of the response. A failed connect gives an empty body.
    static std::string plainGetFrom(const std::string &host, std::uint16_t port, const std::string &path) {
        Socket socket = Socket::tryConnect(host, port);
        if (!socket.valid()) return {};
        socket.sendAll("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        return bodyOf(socket.readWhatArrives());
    }

    TestNamespaces spaces;
    OpenTunNode node;
    std::filesystem::path base, coreFolder;
    std::unique_ptr<ThreadedHttpServer> web;
    std::unique_ptr<SsServer> ss;
    std::unique_ptr<ChildProcess> runner;
};

// With a capable helper installed, the core as nobody holds no capability itself. The helper holds
// only CAP_NET_ADMIN, and both the routes and the device are gone once the core stops.
TEST_F(UnprivilegedCore, TunnelsThroughTheHelperAndLeavesNothingAfterStop) {
    installHelper(TUN_HELPER, true);
    ASSERT_EQ(startCore(), "") << coreLog();
    const std::string log = coreLog();
    EXPECT_NE(log.find("capture path checked"), std::string::npos) << log;
    const pid_t core = runnerPid();
    ASSERT_GT(core, 0);
    EXPECT_EQ(statusField(core, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusField(core, "CapEff"), "0000000000000000") << "the core itself holds nothing";
    const pid_t helper = helperPid(log);
    ASSERT_GT(helper, 0) << log;
    EXPECT_EQ(statusField(helper, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusField(helper, "CapEff"), "0000000000001000");
    EXPECT_EQ(statusField(helper, "CapPrm"), "0000000000001000");
    EXPECT_EQ(statusField(helper, "NoNewPrivs"), "1");
    EXPECT_NE(clientRules().find("9003:"), std::string::npos) << clientRules();

    expectTunnelled();

    // A clean stop must print "stopped:" and exit 0 before the cleanup checks. The helper then
    // ends because its core's socket closes.
    runner->terminate();
    ASSERT_TRUE(runner->waitForLine("stopped:")) << runner->output();
    EXPECT_EQ(runner->wait(), 0) << runner->output();
    EXPECT_TRUE(routedAway()) << clientRules() << clientLinks();
    EXPECT_TRUE(eventually([&] { return processGone(helper); })) << "the helper ends with its core";
}

TEST_F(UnprivilegedCore, AKilledCoreLeavesNoRouteAndNoDevice) {
    installHelper(TUN_HELPER, true);
    ASSERT_EQ(startCore(), "") << coreLog();
    const pid_t helper = helperPid(coreLog());
    ASSERT_GT(helper, 0);
    const pid_t core = runnerPid();
    ASSERT_GT(core, 0);
    ASSERT_NE(clientRules().find("9003:"), std::string::npos);
    // SIGKILL gives the core no chance to clean up. Removing the rules and the device is left to
    // the helper noticing its closed socket.
    ASSERT_EQ(::kill(core, SIGKILL), 0);
    // The runner reports a process killed by a signal as 128 plus the signal number.
    EXPECT_EQ(runner->wait(), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return routedAway(); })) << clientRules() << clientLinks();
    EXPECT_TRUE(eventually([&] { return processGone(helper); }));
    // The machine reaches the outside directly again.
    std::string body;
    TestNamespaces::runIn(spaces.client(), [&] { body = plainGetFrom(kOutside, web->port(), "/blob/1000"); });
    EXPECT_TRUE(body == blob(1000));
    // The last peer is now the client itself, so the download went direct and not through
    // ss-server.
    EXPECT_EQ(web->peers().back(), kClientVeth);
}

// The cases share one fixture and run in order. The first needs no helper file present, the second
// installs one without the capability, and the third overwrites it with a program that exits at
// once.
TEST_F(UnprivilegedCore, WithoutAWorkingHelperTheStartFailsClearlyAndLeavesNoRoute) {
    const struct {
        const char *what;
        std::function<void()> prepare;
        const char *says;
    } cases[] = {
        {"no helper", [] {}, "CAP_NET_ADMIN"},
        {"a helper without the capability", [&] { installHelper(TUN_HELPER, false); }, "scripts/install-tun-helper"},
        {"a file that is no helper", [&] { installHelper("/bin/true", false); }, "has ended"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An installed copy would be found in place of the missing one, so this case cannot be
        // tested on such a machine.
        if (std::string(c.what) == "no helper" && std::filesystem::exists(nimbra::ostrel::kInstalledTunHelper)) {
            std::printf("skipped \"no helper\": %s is installed on this machine\n", nimbra::ostrel::kInstalledTunHelper);
            continue;
        }
        c.prepare();
        const std::string error = startCore();
        // Each failure must start with "tun unavailable: ", name its own cause, and leave no rule
        // or link behind.
        EXPECT_EQ(error.rfind("tun unavailable: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_TRUE(routedAway()) << clientRules() << clientLinks();
        runner->terminate();
        EXPECT_TRUE(runner->waitForLine("stopped:")) << runner->output();
        // Dropped each round so the next startCore starts a fresh runner.
        runner.reset();
    }
}

}  // namespace
