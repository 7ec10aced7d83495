#pragma once

// The requests the core sends to nimbra-tun-helper and its answers. Every frame is
//
//   u32 length (big-endian, the bytes after it)   u8 version   u8 kind   payload
//
// one frame per message of a SOCK_SEQPACKET pair; kind is the operation in a request and
// the status in an answer. The helper trusts nothing in a request: the decoder refuses
// anything not exactly of the operation's shape, and what it yields is already checked
// (device names, MTU, address ranges). Table, rule priorities and firewall mark are not
// in the protocol at all: the helper always uses the core's.
//
// Payloads (names: u8 length + bytes; a range: u8 family 4|6, 4|16 address bytes,
// u8 prefix length; a list: u16 count + ranges):
//   Hello          -
//   OpenDevice     name                          answer carries the device (SCM_RIGHTS)
//   ConfigureDevice name, u32 MTU, u8 count + ranges
//   ApplyRoutes    u8 flags (1: IPv6, 2: strict), list route, list exclude4, list exclude6
//   RemoveRoutes   -
//   Intact         u8 routed
//   MarkSocket     -                             request carries the socket (SCM_RIGHTS)
// An answer: u8 flag (Hello: the helper may administer the network; Intact: intact),
// u16 length + text (the error, or warnings met on the way).

#include "ip_prefix.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbra::ostrel::tunhelper {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxFrame = 64 * 1024;
inline constexpr std::size_t kMaxInterfaceAddresses = 16;
inline constexpr std::size_t kMaxRanges = 1024;
inline constexpr std::size_t kMaxAnswerText = 4096;
inline constexpr std::uint32_t kMinMtu = 576;
inline constexpr std::uint32_t kMaxMtu = 65535;

// What the helper routes with, whatever its caller would like: the core's own values.
inline constexpr std::uint32_t kRouteTable = 2022;
inline constexpr std::uint32_t kRulePriority = 9000;
inline constexpr std::uint32_t kFirewallMark = 0x2022;

// The helper's file name, beside the core's library or in its installed place.
inline constexpr const char *kHelperFileName = "nimbra-tun-helper";

enum class Operation : std::uint8_t {
    Hello = 1,
    OpenDevice = 2,
    ConfigureDevice = 3,
    ApplyRoutes = 4,
    RemoveRoutes = 5,
    Intact = 6,
    MarkSocket = 7,
};

struct RouteRequest {
    bool ipv6 = false;
    bool strictRoute = false;
    std::vector<IpPrefix> routeAddresses;  // empty: the default routes
    std::vector<IpPrefix> excludeV4, excludeV6;
};

// One request; only the fields of its operation mean anything.
struct Request {
    Operation operation = Operation::Hello;
    std::string name;                 // OpenDevice, ConfigureDevice
    std::uint32_t mtu = 0;            // ConfigureDevice
    std::vector<IpPrefix> addresses;  // ConfigureDevice
    RouteRequest routes;              // ApplyRoutes
    bool routed = false;              // Intact
};

enum class Status : std::uint8_t {
    Ok = 0,
    Refused = 1,      // not a request the helper serves
    Failed = 2,       // the kernel refused the operation
    Unavailable = 3,  // no TUN device to be had (no right, no driver, name taken)
};

struct Answer {
    Status status = Status::Ok;
    bool flag = false;
    std::string text;
};

// Why a value is not one the helper accepts; nothing when it is.
std::optional<std::string> deviceNameProblem(std::string_view name);
std::optional<std::string> interfaceAddressProblem(const IpPrefix &address);
std::optional<std::string> requestProblem(const Request &request);

const char *operationName(Operation operation);

std::vector<std::uint8_t> encodeRequest(const Request &request);
// One whole frame: the checked request, or why it is refused.
std::variant<Request, std::string> decodeRequest(std::span<const std::uint8_t> frame);

std::vector<std::uint8_t> encodeAnswer(const Answer &answer);
// One whole frame; nothing when it is not a well-formed answer.
std::optional<Answer> decodeAnswer(std::span<const std::uint8_t> frame);

}  // namespace nimbra::ostrel::tunhelper
