// The TUN inbound's system routing, each test inside a network namespace of its own (the
// machine's routing is never touched). What the netlink code lists is checked against the
// ip tool, and `ip route get` shows where the kernel would really send a packet.
#include "fresh_network_namespace.h"
#include "netlink_linux.h"
#include "tun_routes_linux.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

using namespace nimbra::ostrel;
using namespace nimbra::ostrel::netlink;

namespace nimbra::ostrel::netlink {
// Tests the netlink routing code inside throwaway network namespaces. TunRoutingTest creates two
// TUN devices and gives lan0 default routes. The tests apply and remove TunRoutePlans, compare
// what RouteNetlink lists with what the ip tool prints, and use `ip route get` probes to see where
// packets would go. Helpers render Rule and Route values in the ip tool's text format so both
// views compare as string lists, and routingState snapshots everything to prove that removal
// restores the starting state. Other tests cover IpPrefix parsing, crash leftovers, error messages
// and single rules and routes round-tripping through the kernel; PrintTo lets gtest show a Rule as
// its text().
void PrintTo(const Rule &rule, std::ostream *out) { *out << rule.text(); }
}  // namespace nimbra::ostrel::netlink

namespace {

using Lines = std::vector<std::string>;

// stderr is merged into the output and the exit status is ignored. Callers judge a command by its
// text: an empty result from an `ip ... add` means success, and kernel errors come back as
// "RTNETLINK answers: ..." lines.
std::string run(const std::string &command) {
    std::string output;
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "popen failed";
    char chunk[4096];
    std::size_t size;
    while ((size = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, size);
    ::pclose(pipe);
    return output;
}

// Splits into lines, strips trailing spaces only and drops empty lines: "a \n\nb" gives {"a",
// "b"}.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

std::vector<std::string> ipRules(bool v6) { return lines(run(v6 ? "ip -6 rule show" : "ip -4 rule show")); }

// Lowercase hex with no padding, as ip prints marks: 0x2022 gives "0x2022", 0xff gives "0xff".
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// The reserved table numbers become the names ip prints for them; every other table is printed in
// decimal.
std::string tableName(std::uint32_t table) {
    return table == 254 ? "main" : table == 255 ? "local" : table == 253 ? "default" : std::to_string(table);
}

// Our listing, rendered the way `ip rule show` prints it, so that the two can be compared.
std::vector<std::string> asIpPrints(const std::vector<Rule> &rules) {
    std::vector<std::string> out;
    for (const Rule &rule : rules) {
        std::string line = std::to_string(rule.priority) + ":\t" + (rule.invert ? "not " : "") + "from all";
        if (rule.destination) line += " to " + rule.destination->text();
        if (rule.fwmark) line += " fwmark " + hex(*rule.fwmark) + (rule.fwmask != 0xffffffff ? "/" + hex(rule.fwmask) : "");
        if (!rule.inputInterface.empty()) line += " iif " + rule.inputInterface;
        if (!rule.outputInterface.empty()) line += " oif " + rule.outputInterface;
        if (rule.action == RuleAction::Lookup) line += " lookup " + tableName(rule.table);
        else if (rule.action == RuleAction::Unreachable) line += " unreachable";
        else if (rule.action == RuleAction::Blackhole) line += " blackhole";
        else line += " prohibit";
        if (rule.suppressPrefixLength) line += " suppress_prefixlength " + std::to_string(*rule.suppressPrefixLength);
        out.push_back(line);
    }
    return out;
}

// The ip tool's view of a table: destination, device and type of each route.
std::vector<std::string> ipRoutes(bool v6, std::uint32_t table) {
    // JSON output avoids parsing ip's text. A route without a "type" field is unicast, and a route
    // without "dev" (a blackhole, for example) gets "-".
    const std::string text = run(std::string("ip -j ") + (v6 ? "-6" : "-4") + " route show table " + std::to_string(table));
    std::vector<std::string> out;
    if (text.find("FIB table does not exist") != std::string::npos) return out;  // never used yet
    for (const auto &route : nlohmann::json::parse(text)) {
        out.push_back(route.value("type", std::string("unicast")) + " " + route.value("dst", std::string("?")) + " dev " +
                      route.value("dev", std::string("-")));
    }
    return out;
}

// Index 0 maps to "-", matching ipRoutes for routes without a device, and an index no link has
// becomes "#n". Each call runs `ip -j link show` again.
std::string interfaceName(int index) {
    if (index == 0) return "-";
    for (const auto &link : nlohmann::json::parse(run("ip -j link show"))) {
        if (link.value("ifindex", 0) == index) return link.value("ifname", std::string("?"));
    }
    return "#" + std::to_string(index);
}

std::vector<std::string> asIpRoutes(const std::vector<Route> &routes) {
    std::vector<std::string> out;
    for (const Route &route : routes) {
        const std::string type = route.type == RouteType::Unicast       ? "unicast"
                                 : route.type == RouteType::Unreachable ? "unreachable"
                                 : route.type == RouteType::Blackhole   ? "blackhole"
                                                                        : "type " + std::to_string(static_cast<int>(route.type));
        const std::string destination = route.destination.length == 0 ? "default" : route.destination.text();
        out.push_back(type + " " + destination + " dev " + interfaceName(route.outputInterface));
    }
    return out;
}

// Every rule and every route outside the local table (which the kernel keeps for the
// addresses, and no plan touches), as the ip tool prints them; sorted, as a device going
// away and coming back reorders them.
std::string routingState() {
    // Route lines are sorted and rule lines are not, because ip already prints rules in priority
    // order, and the snapshots are compared as whole strings.
    Lines routes = lines(run("ip -4 route show table all; ip -6 route show table all"));
    std::erase_if(routes, [](const std::string &line) { return line.find(" table local ") != std::string::npos; });
    std::sort(routes.begin(), routes.end());
    std::string out = run("ip -4 rule show; ip -6 rule show");
    for (const auto &line : routes) out += line + "\n";
    return out;
}

// Where the kernel sends a packet: "dev X" (with its gateway) or the error it gives.
std::string routeTo(const std::string &destination, const std::string &extra = {}) {
    const std::string text = run("ip route get " + destination + (extra.empty() ? "" : " " + extra));
    const std::size_t via = text.find(" via ");
    const std::size_t dev = text.find(" dev ");
    if (dev == std::string::npos) return lines(text).empty() ? text : lines(text).front();
    const std::size_t from = via != std::string::npos && via < dev ? via + 1 : dev + 1;
    const std::size_t nameEnd = text.find(' ', dev + 5);
    return text.substr(from, nameEnd - from);
}

int openTun(const std::string &name) {
    // The device exists only while this descriptor is open; the crash test closes it to make the
    // device and its routes disappear.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq request{};
    // IFF_NO_PI makes the device carry bare IP packets without the extra packet-information
    // header. On failure -1 is returned and errno is left for SetUp's skip message.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Each test runs in a fresh network namespace with two TUN devices: nimbra-tun (the core's)
// and lan0, the "physical" link that carries main's default routes via 10.1.2.254 and
// 2001:db8:1::fe.
class TunRoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A namespace that cannot be created skips the test with its reason instead of failing it.
        if (const std::string &failure = namespace_.emplace().failure(); !failure.empty()) GTEST_SKIP() << failure;
        // A namespace of our own starts with nothing but loopback; stop before touching
        // anything if that is not where we are.
        ASSERT_EQ(lines(run("ip -o link show")).size(), 1u) << run("ip -o link show");

        tun_ = openTun("nimbra-tun");
        lan_ = openTun("lan0");
        if (tun_ < 0 || lan_ < 0) GTEST_SKIP() << "cannot create TUN devices: " << std::strerror(errno);
        // Loopback starts down in a new namespace and must be brought up before the routing
        // checks.
        RouteNetlink netlink;
        netlink.setLinkUp(netlink.interfaceIndex("lo"));
        configureTunInterface("nimbra-tun", {IpPrefix::from("172.19.0.1/30"), IpPrefix::from("fdfe:dcba:9876::1/126")}, 1400);
        configureTunInterface("lan0", {IpPrefix::from("10.1.2.1/24"), IpPrefix::from("2001:db8:1::1/64")}, 1500);
        // The && chain stops at the first failing command and returns its error text, so "" means
        // both default routes were added.
        ASSERT_EQ(run("ip route add default via 10.1.2.254 dev lan0 && ip -6 route add default via 2001:db8:1::fe dev lan0"), "");
        // These baseline probes are the reference that every later kLan4 and kLan6 expectation
        // goes back to.
        ASSERT_EQ(routeTo("8.8.8.8"), "via 10.1.2.254 dev lan0");
        ASSERT_EQ(routeTo("2001:4860::8888"), "via 2001:db8:1::fe dev lan0");
    }

    void TearDown() override {
        if (tun_ >= 0) ::close(tun_);
        if (lan_ >= 0) ::close(lan_);
        // The namespace is left only after both TUN descriptors are closed.
        namespace_.reset();
    }

    // The rules our listing finds must be exactly what the ip tool prints.
    static std::vector<std::string> checkedRules(bool v6) {
        // Non-fatal comparisons let a test continue after a mismatch and still compare the
        // returned listing with its own expectations.
        RouteNetlink netlink;
        const auto listed = asIpPrints(netlink.listRules(v6));
        EXPECT_EQ(listed, ipRules(v6));
        return listed;
    }
    static std::vector<std::string> checkedRoutes(bool v6, std::uint32_t table) {
        RouteNetlink netlink;
        const auto listed = asIpRoutes(netlink.listRoutes(v6, table));
        EXPECT_EQ(listed, ipRoutes(v6, table));
        return listed;
    }

    // Optional so that SetUp can emplace the namespace and TearDown can destroy it at a chosen
    // point.
    std::optional<nimbra::test::FreshNetworkNamespace> namespace_;
    int tun_ = -1;
    int lan_ = -1;
};

const Lines kDefaultV4Rules = {"0:\tfrom all lookup local", "32766:\tfrom all lookup main", "32767:\tfrom all lookup default"};
// A fresh namespace has no IPv6 rule for the default table, so the IPv6 list has only two entries.
const Lines kDefaultV6Rules = {"0:\tfrom all lookup local", "32766:\tfrom all lookup main"};

Lines withOurs(const Lines &defaults, const Lines &ours) {
    // Plan rules go between the priority-0 local rule and the rest: {local, main, default} with
    // {9000, 9003} becomes {local, 9000, 9003, main, default}. This holds only while plan
    // priorities lie between 0 and 32766.
    Lines out = {defaults.front()};
    out.insert(out.end(), ours.begin(), ours.end());
    out.insert(out.end(), defaults.begin() + 1, defaults.end());
    return out;
}

struct Probe {
    std::string destination;
    std::string extra;  // e.g. "mark 0x2022"
    std::string expected;
};

// One applied plan with everything expected afterwards: the block's rules for each family, table
// 2022's routes and `ip route get` probes.
struct PolicyCase {
    const char *name;
    TunRoutePlan plan;
    Lines v4Rules, v6Rules;    // the rules of the block, as ip prints them
    Lines v4Table, v6Table;    // table 2022
    std::vector<Probe> probes;
};

// Every text goes through IpPrefix::from, which throws on bad input. All other TunRoutePlan fields
// (interface, table, priority base) keep their defaults, which the expectations assume to be
// nimbra-tun, 2022 and 9000.
TunRoutePlan plan(bool ipv6, bool strict, std::vector<std::string> routeAddresses, std::vector<std::string> excludeV4,
                  std::vector<std::string> excludeV6) {
    TunRoutePlan out;
    out.ipv6 = ipv6;
    out.strictRoute = strict;
    for (const auto &text : routeAddresses) out.routeAddresses.push_back(IpPrefix::from(text));
    for (const auto &text : excludeV4) out.excludeV4.push_back(IpPrefix::from(text));
    for (const auto &text : excludeV6) out.excludeV6.push_back(IpPrefix::from(text));
    return out;
}

const std::string kTun = "dev nimbra-tun";
const std::string kLan4 = "via 10.1.2.254 dev lan0";
const std::string kLan6 = "via 2001:db8:1::fe dev lan0";

// The expected rules show the block's layout. 9000 sends packets marked 0x2022 to main; 9001 sends
// each exclusion to main; 9002 uses main with suppress_prefixlength 0, which ignores main's
// default routes but keeps more specific ones such as the LAN; 9003 uses table 2022. Strict route
// drops 9002 and so captures the LAN. Strict route without IPv6 installs an unreachable IPv6
// default, while a non-strict IPv4-only plan leaves IPv6 without rules. The /15 written with host
// bits set matches the first one once normalized and is installed once.
std::vector<PolicyCase> policyCases() {
    return {
        {"default routes, IPv4 only: IPv6 left alone",
         plan(false, false, {}, {"192.0.2.0/24", "10.0.0.0/8"}, {}),
         {"9000:\tfrom all fwmark 0x2022 lookup main", "9001:\tfrom all to 192.0.2.0/24 lookup main",
          "9001:\tfrom all to 10.0.0.0/8 lookup main", "9002:\tfrom all lookup main suppress_prefixlength 0",
          "9003:\tfrom all lookup 2022"},
         {},
         {"unicast default dev nimbra-tun"},
         {},
         {{"8.8.8.8", "", kTun},
          {"8.8.8.8", "mark 0x2022", kLan4},
          {"192.0.2.7", "", kLan4},   // excluded: main's default route, not the tunnel
          {"10.1.2.3", "", "dev lan0"},
          {"2001:4860::8888", "", kLan6}}},
        {"default routes with IPv6 and exclusions of both families",
         plan(true, false, {}, {"198.51.100.0/24"}, {"2001:db8:9::/48"}),
         {"9000:\tfrom all fwmark 0x2022 lookup main", "9001:\tfrom all to 198.51.100.0/24 lookup main",
          "9002:\tfrom all lookup main suppress_prefixlength 0", "9003:\tfrom all lookup 2022"},
         {"9000:\tfrom all fwmark 0x2022 lookup main", "9001:\tfrom all to 2001:db8:9::/48 lookup main",
          "9002:\tfrom all lookup main suppress_prefixlength 0", "9003:\tfrom all lookup 2022"},
         {"unicast default dev nimbra-tun"},
         {"unicast default dev nimbra-tun"},
         {{"8.8.8.8", "", kTun},
          {"198.51.100.1", "", kLan4},
          {"10.1.2.3", "", "dev lan0"},  // the connected LAN stays reachable without strict_route
          {"2001:4860::8888", "", kTun},
          {"2001:4860::8888", "mark 0x2022", kLan6},
          {"2001:db8:9::1", "", kLan6},
          {"2001:db8:1::5", "", "dev lan0"}}},
        {"strict route without IPv6: the LAN is captured, IPv6 unreachable",
         plan(false, true, {}, {"198.51.100.0/24"}, {"2001:db8:9::/48"}),
         {"9000:\tfrom all fwmark 0x2022 lookup main", "9001:\tfrom all to 198.51.100.0/24 lookup main",
          "9003:\tfrom all lookup 2022"},
         {"9000:\tfrom all fwmark 0x2022 lookup main", "9001:\tfrom all to 2001:db8:9::/48 lookup main",
          "9003:\tfrom all lookup 2022"},
         {"unicast default dev nimbra-tun"},
         {"unreachable default dev lo"},
         {{"8.8.8.8", "", kTun},
          {"10.1.2.3", "", kTun},
          {"198.51.100.1", "", kLan4},
          {"8.8.8.8", "mark 0x2022", kLan4},
          {"2001:4860::8888", "", "RTNETLINK answers: No route to host"},
          {"2001:db8:1::5", "", "RTNETLINK answers: No route to host"},
          {"2001:4860::8888", "mark 0x2022", kLan6},
          {"2001:db8:9::1", "", kLan6}}},
        {"route addresses only: the rest stays on main",
         plan(true, false, {"198.18.0.0/15", "2001:db8:77::/48", "198.18.3.4/15"}, {}, {}),
         {"9000:\tfrom all fwmark 0x2022 lookup main", "9002:\tfrom all lookup main suppress_prefixlength 0",
          "9003:\tfrom all lookup 2022"},
         {"9000:\tfrom all fwmark 0x2022 lookup main", "9002:\tfrom all lookup main suppress_prefixlength 0",
          "9003:\tfrom all lookup 2022"},
         {"unicast 198.18.0.0/15 dev nimbra-tun"},
         {"unicast 2001:db8:77::/48 dev nimbra-tun"},
         {{"198.19.255.1", "", kTun},
          {"8.8.8.8", "", kLan4},
          {"2001:db8:77::1", "", kTun},
          {"2001:4860::8888", "", kLan6}}},
    };
}

TEST(IpPrefixTest, ParsesRangesAndClearsHostBitsOnlyWhenAsked) {
    struct Case {
        const char *text;
        bool valid;
        const char *written, *normalized;
    };
    const Case cases[] = {
        {"10.1.2.3/8", true, "10.1.2.3/8", "10.0.0.0/8"},
        {"0.0.0.0/0", true, "0.0.0.0/0", "0.0.0.0/0"},
        {"192.0.2.7", true, "192.0.2.7/32", "192.0.2.7/32"},
        {"2001:db8::ff/33", true, "2001:db8::ff/33", "2001:db8::/33"},
        {"2001:db8:8000::/33", true, "2001:db8:8000::/33", "2001:db8:8000::/33"},
        {"::/0", true, "::/0", "::/0"},
        {"10.0.0.0/33", false, "", ""},
        {"::/129", false, "", ""},
        {"10.0.0.0/", false, "", ""},
        {"10.0.0.0/-1", false, "", ""},
        {"10.0.0.0/8x", false, "", ""},
        {"10.0.0.0/0008", false, "", ""},
        {"10.0.0/8", false, "", ""},
        {"fe80::1%eth0/64", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto prefix = IpPrefix::parse(c.text);
        // ASSERT inside the loop ends the whole test at the first case whose validity differs; the
        // traced text names that case.
        ASSERT_EQ(prefix.has_value(), c.valid);
        if (!prefix) continue;
        EXPECT_EQ(prefix->text(), c.written);
        EXPECT_EQ(prefix->normalized().text(), c.normalized);
    }
    // Where parse returns no value, from throws instead.
    EXPECT_THROW(IpPrefix::from("nonsense"), std::invalid_argument);
}

TEST_F(TunRoutingTest, EachPolicyRoutesAsPlannedAndRemovalRestoresEverything) {
    for (const PolicyCase &c : policyCases()) {
        SCOPED_TRACE(c.name);
        // Each case is checked against a fresh snapshot, so a case that fails to restore the state
        // shows up in its own comparison.
        const std::string before = routingState();

        ASSERT_NO_THROW(applyRoutes(c.plan));
        EXPECT_EQ(checkedRules(false), withOurs(kDefaultV4Rules, c.v4Rules));
        EXPECT_EQ(checkedRules(true), withOurs(kDefaultV6Rules, c.v6Rules));
        EXPECT_EQ(checkedRoutes(false, 2022), c.v4Table);
        EXPECT_EQ(checkedRoutes(true, 2022), c.v6Table);
        for (const Probe &probe : c.probes) {
            EXPECT_EQ(routeTo(probe.destination, probe.extra), probe.expected) << probe.destination << " " << probe.extra;
        }

        // Removal has to restore the full snapshot, including the table and rules, not only the
        // default route.
        removeRoutes(c.plan);
        EXPECT_EQ(routingState(), before);
        removeRoutes(c.plan);  // again: nothing left to do, nothing else touched
        EXPECT_EQ(routingState(), before);
        EXPECT_EQ(routeTo("8.8.8.8"), kLan4);
    }
}

TEST_F(TunRoutingTest, ApplyingAgainAfterACrashReplacesTheLeftoversWithoutDuplicates) {
    // IPv4 with one exclusion: four IPv4 rules (9000 to 9003) and IPv6 rules without the
    // exclusion.
    const TunRoutePlan tunnel = plan(true, false, {}, {"192.0.2.0/24"}, {});
    const std::string before = routingState();
    applyRoutes(tunnel);
    const std::string applied = routingState();

    // The crashed run left more than this one would make: a rule in another slot of the
    // block, a stray route in the table.
    ASSERT_EQ(run("ip rule add pref 9007 to 203.0.113.0/24 lookup 2022 && ip route add 203.0.113.0/24 dev lan0 table 2022"), "");
    applyRoutes(tunnel);  // the next start, without removeRoutes in between
    EXPECT_EQ(routingState(), applied);
    EXPECT_EQ(routeTo("8.8.8.8"), kTun);

    // A crash closes the device, so its routes go with it; the rules left behind must not
    // cut the machine off.
    ::close(tun_);
    tun_ = -1;
    EXPECT_EQ(checkedRoutes(false, 2022), Lines{});
    EXPECT_EQ(routeTo("8.8.8.8"), kLan4);
    EXPECT_EQ(routeTo("2001:4860::8888"), kLan6);
    // 3 default rules plus the plan's 4 IPv4 rules survive the device's removal.
    EXPECT_EQ(checkedRules(false).size(), kDefaultV4Rules.size() + 4);

    tun_ = openTun("nimbra-tun");
    ASSERT_GE(tun_, 0);
    // The recreated device may get a new interface index, but routingState prints names, so
    // reapplying must reproduce the same text.
    configureTunInterface("nimbra-tun", {IpPrefix::from("172.19.0.1/30"), IpPrefix::from("fdfe:dcba:9876::1/126")}, 1400);
    applyRoutes(tunnel);
    EXPECT_EQ(routingState(), applied);
    removeRoutes(tunnel);
    EXPECT_EQ(routingState(), before);
}

TEST_F(TunRoutingTest, FailuresNameTheCauseAndLeaveNothingBehind) {
    const std::string before = routingState();

    TunRoutePlan missing = plan(true, true, {}, {"192.0.2.0/24"}, {});
    // The missing interface makes the first netlink lookup fail with ENODEV. The message must name
    // the interface and the system's text for the error.
    missing.interfaceName = "missing0";
    try {
        applyRoutes(missing);
        ADD_FAILURE() << "applied routes onto a missing interface";
    } catch (const NetlinkError &error) {
        EXPECT_EQ(error.code().value(), ENODEV);
        EXPECT_NE(std::string(error.what()).find("missing0"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("No such device"), std::string::npos) << error.what();
    }
    EXPECT_EQ(routingState(), before);

    // Plans that would make removal flush a system table or mix families are refused
    // before anything changes; removal with such a plan must not touch main either.
    TunRoutePlan mainTable = plan(false, false, {}, {}, {});
    // Removal flushes the plan's table, so a plan naming main (254) is refused. Removing with it
    // must not flush main either, which the probe below checks.
    mainTable.table = 254;
    EXPECT_THROW(applyRoutes(mainTable), std::invalid_argument);
    removeRoutes(mainTable);
    EXPECT_EQ(routeTo("8.8.8.8"), kLan4);
    TunRoutePlan lowPriority = plan(false, false, {}, {}, {});
    // A priority base of 0 would put the block at or before the local rule; the plan is refused
    // before anything changes.
    lowPriority.priorityBase = 0;
    EXPECT_THROW(applyRoutes(lowPriority), std::invalid_argument);
    // An IPv6 prefix among excludeV4 mixes families and is refused.
    EXPECT_THROW(applyRoutes(plan(false, false, {}, {"2001:db8::/32"}, {})), std::invalid_argument);
    EXPECT_EQ(routingState(), before);

    // The kernel refuses the route only after the bypass rules went in: they go again.
    ASSERT_EQ(run("ip link set nimbra-tun down"), "");
    const std::string down = routingState();
    try {
        applyRoutes(plan(true, false, {}, {"192.0.2.0/24"}, {"2001:db8:9::/48"}));
        ADD_FAILURE() << "applied routes onto a device that is down";
    } catch (const NetlinkError &error) {
        EXPECT_EQ(error.code().value(), ENETDOWN);
        // "#" is followed by the interface index, so only the fixed start of the message is
        // matched.
        EXPECT_NE(std::string(error.what()).find("add route 0.0.0.0/0 dev #"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("Network is down"), std::string::npos) << error.what();
        // The kernel's own words come along ("Nexthop device is not up", wording by version).
        EXPECT_NE(std::string(error.what()).find("not up)"), std::string::npos) << error.what();
    }
    EXPECT_EQ(routingState(), down);
}

TEST_F(TunRoutingTest, RulesRoundTripThroughTheKernel) {
    RouteNetlink netlink;
    struct Case {
        Rule rule;
        const char *ipPrints;
    };
    auto rule = [](bool v6, std::uint32_t priority) {
        // Each case starts from table 100 and overrides fields. Table 0 appears with the
        // non-lookup actions, which print no table.
        Rule r;
        r.v6 = v6;
        r.priority = priority;
        r.table = 100;
        return r;
    };
    std::vector<Case> cases;
    {
        Rule r = rule(false, 500);
        r.fwmark = 0x10;
        r.fwmask = 0xff;
        r.invert = true;
        cases.push_back({r, "500:\tnot from all fwmark 0x10/0xff lookup 100"});
    }
    {
        Rule r = rule(false, 501);
        r.destination = IpPrefix::from("10.20.0.0/16");
        r.inputInterface = "lan0";
        // 70000 is above 255, so the table number cannot fit the one-byte table field of a rule
        // message and needs its 32-bit form.
        r.table = 70000;
        cases.push_back({r, "501:\tfrom all to 10.20.0.0/16 iif lan0 lookup 70000"});
    }
    {
        Rule r = rule(false, 502);
        r.outputInterface = "nimbra-tun";
        r.action = RuleAction::Unreachable;
        r.table = 0;
        cases.push_back({r, "502:\tfrom all oif nimbra-tun unreachable"});
    }
    {
        Rule r = rule(true, 503);
        r.destination = IpPrefix::from("2001:db8:4000::/34");
        r.suppressPrefixLength = 16;
        r.table = 254;
        cases.push_back({r, "503:\tfrom all to 2001:db8:4000::/34 lookup main suppress_prefixlength 16"});
    }
    {
        Rule r = rule(true, 504);
        r.fwmark = 0;
        r.fwmask = 0x1;
        r.action = RuleAction::Blackhole;
        r.table = 0;
        cases.push_back({r, "504:\tfrom all fwmark 0/0x1 blackhole"});
    }
    // For each rule, ip's text must match, listRules must return exactly one rule at that priority
    // equal field for field, and a second add must fail with EEXIST and name the priority.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ipPrints);
        netlink.addRule(c.rule);
        EXPECT_EQ(lines(run(std::string("ip ") + (c.rule.v6 ? "-6" : "-4") + " rule show pref " + std::to_string(c.rule.priority))),
                  Lines{c.ipPrints});
        std::vector<Rule> found;
        for (const Rule &listed : netlink.listRules(c.rule.v6)) {
            if (listed.priority == c.rule.priority) found.push_back(listed);
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.front(), c.rule) << found.front().text();
        try {
            netlink.addRule(c.rule);
            ADD_FAILURE() << "added the same rule twice";
        } catch (const NetlinkError &error) {
            EXPECT_EQ(error.code().value(), EEXIST);
            EXPECT_NE(std::string(error.what()).find("add rule " + std::to_string(c.rule.priority)), std::string::npos) << error.what();
        }
    }
    // A range delete takes exactly the rules inside it, of its own family only.
    EXPECT_EQ(netlink.deleteRulesInPriorityRange(false, 501, 503), 2u);
    EXPECT_EQ(ipRules(false), withOurs(kDefaultV4Rules, {cases[0].ipPrints}));
    EXPECT_EQ(ipRules(true), withOurs(kDefaultV6Rules, {cases[3].ipPrints, cases[4].ipPrints}));
    netlink.deleteRule(cases[0].rule);
    netlink.deleteRule(cases[3].rule);
    netlink.deleteRule(cases[4].rule);
    EXPECT_EQ(checkedRules(false), kDefaultV4Rules);
    EXPECT_EQ(checkedRules(true), kDefaultV6Rules);
    try {
        // Deleting a rule that is already gone is an error (ENOENT), not a silent success.
        netlink.deleteRule(cases[0].rule);
        ADD_FAILURE() << "deleted a rule that is not there";
    } catch (const NetlinkError &error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST_F(TunRoutingTest, RoutesLinksAndAddressesReachTheKernel) {
    RouteNetlink netlink;
    // SetUp's configureTunInterface call is checked here: index, MTU 1400, UP, and both addresses.
    const int tun = netlink.interfaceIndex("nimbra-tun");
    EXPECT_NE(run("ip -o link show nimbra-tun").find(std::to_string(tun) + ": nimbra-tun: "), std::string::npos);
    EXPECT_NE(run("ip -o link show nimbra-tun").find(" mtu 1400 "), std::string::npos);
    EXPECT_NE(run("ip -o link show nimbra-tun").find(",UP,"), std::string::npos);
    // IPv6 usable at once: no duplicate address detection pending.
    const std::string v6 = run("ip -6 -o addr show dev nimbra-tun");
    EXPECT_NE(v6.find("inet6 fdfe:dcba:9876::1/126"), std::string::npos) << v6;
    // "nodad" means the IPv6 address skips duplicate address detection, so it is never "tentative"
    // and works at once.
    EXPECT_NE(v6.find("nodad"), std::string::npos) << v6;
    EXPECT_EQ(v6.find("tentative"), std::string::npos) << v6;
    EXPECT_NE(run("ip -4 -o addr show dev nimbra-tun").find("inet 172.19.0.1/30"), std::string::npos);
    netlink.setMtu(tun, 1280);
    EXPECT_NE(run("ip -o link show nimbra-tun").find(" mtu 1280 "), std::string::npos);

    // Small and large table numbers, host bits cleared, routes without a device.
    const std::vector<Route> routes = {
        {IpPrefix::from("198.18.1.1/15"), 200, tun},
        {IpPrefix::from("0.0.0.0/0"), 70000, tun},
        {IpPrefix::from("203.0.113.0/24"), 70000, 0, RouteType::Blackhole},
        {IpPrefix::from("2001:db8::/32"), 70000, tun},
        {IpPrefix::from("::/0"), 70000, 0, RouteType::Unreachable},
    };
    for (const Route &route : routes) netlink.addRoute(route);
    EXPECT_EQ(checkedRoutes(false, 200), Lines{"unicast 198.18.0.0/15 dev nimbra-tun"});
    EXPECT_EQ(checkedRoutes(false, 70000), (Lines{"unicast default dev nimbra-tun", "blackhole 203.0.113.0/24 dev -"}));
    // The kernel shows an IPv6 unreachable route on lo, while the IPv4 blackhole has no device.
    EXPECT_EQ(checkedRoutes(true, 70000), (Lines{"unicast 2001:db8::/32 dev nimbra-tun", "unreachable default dev lo"}));
    EXPECT_THROW(netlink.addRoute(routes[1]), NetlinkError);  // already there

    netlink.deleteRoute(routes[0]);
    EXPECT_EQ(checkedRoutes(false, 200), Lines{});
    // flushTable returns how many routes it removed, per family: two IPv4 and two IPv6 in table
    // 70000.
    EXPECT_EQ(netlink.flushTable(false, 70000), 2u);
    EXPECT_EQ(netlink.flushTable(true, 70000), 2u);
    EXPECT_EQ(run("ip -4 route show table 70000; ip -6 route show table 70000"), "");
    EXPECT_EQ(routeTo("8.8.8.8"), kLan4);  // main untouched

    try {
        // No interface has index 4242 in a namespace holding only lo and two TUN devices, so the
        // kernel answers ENODEV, and the message shows the route with "#4242".
        netlink.addRoute({IpPrefix::from("0.0.0.0/0"), 70000, 4242});
        ADD_FAILURE() << "added a route onto a missing interface";
    } catch (const NetlinkError &error) {
        EXPECT_EQ(error.code().value(), ENODEV);
        EXPECT_NE(std::string(error.what()).find("add route 0.0.0.0/0 dev #4242 table 70000"), std::string::npos) << error.what();
    }
    EXPECT_THROW(netlink.interfaceIndex("missing0"), NetlinkError);
}

}  // namespace
