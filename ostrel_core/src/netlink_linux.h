#pragma once

// Linux only: the routing configuration the TUN inbound needs (links, addresses, routes
// and policy rules), spoken directly over NETLINK_ROUTE rather than through `ip`.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ip_prefix.h"

namespace nimbra::ostrel::netlink {

using ostrel::IpPrefix;

// A kernel refusal: code() is the errno, what() names the operation, the errno text and
// the kernel's own explanation when it gave one.
class NetlinkError : public std::system_error {
public:
    NetlinkError(int error, const std::string &operation, const std::string &kernelMessage = {});
    const char *what() const noexcept override { return text_->c_str(); }

private:
    std::shared_ptr<const std::string> text_;
};

// The kernel's RTN_* numbers; a listing may carry others (local, broadcast, ...).
enum class RouteType : std::uint8_t { Unicast = 1, Local = 2, Blackhole = 6, Unreachable = 7, Prohibit = 8 };

struct Route {
    IpPrefix destination;
    std::uint32_t table = 254;      // main
    int outputInterface = 0;        // needed by Unicast; 0 for the other types
    RouteType type = RouteType::Unicast;
    std::uint32_t metric = 0;       // 0: the kernel's default (IPv6 uses 1024)
    friend bool operator==(const Route &, const Route &) = default;
};

// The kernel's FR_ACT_* numbers.
enum class RuleAction : std::uint8_t { Lookup = 1, Blackhole = 6, Unreachable = 7, Prohibit = 8 };

// One policy rule ("ip rule"): the fields left unset match everything.
struct Rule {
    bool v6 = false;
    std::uint32_t priority = 0;
    RuleAction action = RuleAction::Lookup;
    std::uint32_t table = 0;  // for Lookup
    std::optional<std::uint32_t> fwmark;
    std::uint32_t fwmask = 0xffffffff;
    std::optional<IpPrefix> destination;
    std::optional<std::uint32_t> suppressPrefixLength;
    bool invert = false;  // "not": the rule applies to packets that do not match
    std::string inputInterface;
    std::string outputInterface;

    std::string text() const;  // for messages, in `ip rule` words
    friend bool operator==(const Rule &, const Rule &) = default;
};

// A NETLINK_ROUTE socket. Every change waits for the kernel's acknowledgement and throws
// NetlinkError when it refuses; blocking, the kernel answers at once.
class RouteNetlink {
public:
    RouteNetlink();
    ~RouteNetlink();
    RouteNetlink(const RouteNetlink &) = delete;
    RouteNetlink &operator=(const RouteNetlink &) = delete;

    int interfaceIndex(const std::string &name);
    void setLinkUp(int interfaceIndex);
    void setMtu(int interfaceIndex, std::uint32_t mtu);
    // An IPv6 address skips duplicate address detection so that it is usable at once.
    void addAddress(int interfaceIndex, const IpPrefix &address);

    void addRoute(const Route &route);
    void deleteRoute(const Route &route);
    // The routes of one table and family, in the kernel's order.
    std::vector<Route> listRoutes(bool v6, std::uint32_t table);
    // Deletes every route of the table; returns how many there were.
    std::size_t flushTable(bool v6, std::uint32_t table);

    void addRule(const Rule &rule);
    void deleteRule(const Rule &rule);
    std::vector<Rule> listRules(bool v6);
    // Deletes every rule of the family with first <= priority <= last; returns how many.
    std::size_t deleteRulesInPriorityRange(bool v6, std::uint32_t first, std::uint32_t last);

private:
    // Sends one request and returns the kernel's answers up to its acknowledgement (or the
    // end of a dump); throws NetlinkError when the kernel refuses.
    std::vector<std::vector<std::uint8_t>> transact(std::vector<std::uint8_t> request, const std::string &operation);
    std::vector<std::vector<std::uint8_t>> dump(const std::vector<std::uint8_t> &request, const std::string &operation);

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// The payload decoders, apart from the socket. Each takes one whole message (netlink
// header included); nothing when it is not a well-formed RTM_NEWRULE / RTM_NEWROUTE.
std::optional<Rule> decodeRuleMessage(std::span<const std::uint8_t> message);
std::optional<Route> decodeRouteMessage(std::span<const std::uint8_t> message);
// The kernel's own explanation in an error acknowledgement (extended ack), if any.
std::string decodeErrorExplanation(std::span<const std::uint8_t> message);
// Splits a received datagram into its messages; a malformed tail is dropped.
std::vector<std::span<const std::uint8_t>> splitMessages(std::span<const std::uint8_t> datagram);

}  // namespace nimbra::ostrel::netlink
