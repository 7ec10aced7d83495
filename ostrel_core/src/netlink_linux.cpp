/*
 * Builds rtnetlink requests for links, addresses, routes and policy rules, sends them on a
 * NETLINK_ROUTE socket, and decodes the kernel's answers back into Route and Rule values. Message
 * assembles a request from a header, a fixed family header and aligned attributes. transact stamps
 * a fresh sequence number and the ack flag, sends the request, and collects the answers carrying
 * that sequence until the closing error or done message. A negative error there becomes a
 * NetlinkError that carries any explanation the kernel attached. dump repeats transact when a
 * listing was interrupted, and the list, flush and delete-range helpers build on it.
 */
#include "netlink_linux.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace nimbra::ostrel::netlink {

namespace {

// One answer datagram must fit in this buffer; a larger one makes transact fail with EMSGSIZE
// instead of reading part of it.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;
// Total tries for a dump interrupted by concurrent changes before its EINTR error reaches the
// caller.
constexpr int kDumpAttempts = 5;

// Rounds up to a multiple of NLMSG_ALIGNTO; with the usual 4, a size of 5 becomes 8 and 8 stays 8.
std::size_t align(std::size_t size) { return (size + NLMSG_ALIGNTO - 1) & ~static_cast<std::size_t>(NLMSG_ALIGNTO - 1); }

// One request under construction: the netlink header, the family's fixed header, then
// attributes, each padded as the kernel expects.
class Message {
public:
    // Reserves room for the header now and fills in nlmsg_len in take, since the length is known
    // only after the last attribute; NLM_F_REQUEST is always added.
    Message(std::uint16_t type, std::uint16_t flags) : bytes_(NLMSG_HDRLEN, 0) {
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
        std::memcpy(bytes_.data(), &header, sizeof header);
    }

    // The family header goes in as raw, padded bytes, so it must be added once and before any
    // attribute for the kernel to find it.
    template <class T>
    void fixed(const T &value) { append(&value, sizeof value); }

    // rta_len counts the header plus the unpadded data, while append pads after each piece. For
    // example, a u32 gives rta_len 8 and 8 bytes, and "lo" with its NUL gives rta_len 7 and 8
    // bytes.
    void attribute(std::uint16_t type, const void *data, std::size_t size) {
        rtattr header{};
        header.rta_type = type;
        header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        append(&header, sizeof header);
        append(data, size);
    }
    void u32(std::uint16_t type, std::uint32_t value) { attribute(type, &value, sizeof value); }
    void text(std::uint16_t type, const std::string &value) { attribute(type, value.c_str(), value.size() + 1); }
    void address(std::uint16_t type, const IpPrefix &prefix) { attribute(type, prefix.address.data(), prefix.addressSize()); }

    // Writes the final length into the header and moves the bytes out, leaving this Message empty,
    // so call it once after the last attribute.
    std::vector<std::uint8_t> take() {
        const auto length = static_cast<std::uint32_t>(bytes_.size());
        std::memcpy(bytes_.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
        return std::move(bytes_);
    }

private:
    // Zero padding after every piece makes the next piece start aligned.
    void append(const void *data, std::size_t size) {
        const auto *from = static_cast<const std::uint8_t *>(data);
        bytes_.insert(bytes_.end(), from, from + size);
        bytes_.resize(align(bytes_.size()), 0);
    }

    std::vector<std::uint8_t> bytes_;
};

// Copies instead of casting, so the offset need not be aligned for T. The offset is checked first,
// so the subtraction cannot wrap.
template <class T>
std::optional<T> readFixed(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// data is a view into the received buffer and is valid only while that buffer is.
struct Attribute {
    std::uint16_t type;
    std::span<const std::uint8_t> data;
};

// The attributes after a fixed header; stops at the first one that does not fit.
std::vector<Attribute> attributesOf(std::span<const std::uint8_t> bytes) {
    std::vector<Attribute> out;
    std::size_t offset = 0;
    // The subtraction cannot wrap, because offset is clamped to the span's size below.
    while (bytes.size() - offset >= sizeof(rtattr)) {
        const auto header = *readFixed<rtattr>(bytes, offset);
        // A length shorter than a header or longer than the remaining bytes ends the walk, so a
        // damaged record can neither run past the buffer nor stall the loop.
        if (header.rta_len < sizeof(rtattr) || header.rta_len > bytes.size() - offset) break;
        // NLA_TYPE_MASK strips the nested and byte-order flag bits, so callers compare against
        // plain attribute numbers.
        out.push_back({static_cast<std::uint16_t>(header.rta_type & NLA_TYPE_MASK),
                       bytes.subspan(offset + RTA_LENGTH(0), header.rta_len - RTA_LENGTH(0))});
        // The padded length of the last attribute can exceed what remains; clamping keeps offset
        // within the span.
        offset += std::min(align(header.rta_len), bytes.size() - offset);
    }
    return out;
}

std::optional<std::uint32_t> u32Of(const Attribute &attribute) { return readFixed<std::uint32_t>(attribute.data); }

// Stops at the first NUL or at the end of the data, so text without a terminator stays bounded.
std::string textOf(const Attribute &attribute) {
    const auto *begin = reinterpret_cast<const char *>(attribute.data.data());
    return std::string(begin, strnlen(begin, attribute.data.size()));
}

// A zero-length prefix may come without any address and is accepted. Otherwise the address must be
// exactly the family's size; for example, IPv4 with length 24 and 4 bytes gives a /24, while
// length 33 gives nullopt.
std::optional<IpPrefix> prefixOf(bool v6, std::span<const std::uint8_t> address, int length) {
    IpPrefix prefix;
    prefix.v6 = v6;
    prefix.length = length;
    if (length < 0 || length > prefix.bits()) return std::nullopt;
    if (address.empty() && length == 0) return prefix;
    if (address.size() != prefix.addressSize()) return std::nullopt;
    std::copy(address.begin(), address.end(), prefix.address.begin());
    return prefix;
}

std::string errnoText(int error) { return std::generic_category().message(error); }

int familyOf(bool v6) { return v6 ? AF_INET6 : AF_INET; }
const char *familyName(bool v6) { return v6 ? "IPv6" : "IPv4"; }

std::string tableName(std::uint32_t table) {
    switch (table) {
    case RT_TABLE_MAIN: return "main";
    case RT_TABLE_LOCAL: return "local";
    case RT_TABLE_DEFAULT: return "default";
    default: return std::to_string(table);
    }
}

// Sixteen characters hold any 32-bit value in hex, which needs at most 8 digits.
std::string hex(std::uint32_t value) {
    char text[16];
    const auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
    return "0x" + std::string(text, end);
}

std::string routeText(const Route &route) {
    std::string text;
    if (route.type == RouteType::Unreachable) text = "unreachable ";
    else if (route.type == RouteType::Blackhole) text = "blackhole ";
    else if (route.type != RouteType::Unicast) text = "type " + std::to_string(static_cast<int>(route.type)) + " ";
    text += route.destination.normalized().text();
    if (route.outputInterface) text += " dev #" + std::to_string(route.outputInterface);
    text += " table " + tableName(route.table);
    if (route.metric) text += " metric " + std::to_string(route.metric);
    return text;
}

// The table of a route or rule: the 8-bit header field holds small numbers only, larger
// ones travel in the 32-bit attribute (sent always, so the two never disagree).
std::uint8_t headerTable(std::uint32_t table) { return table < 256 ? static_cast<std::uint8_t>(table) : std::uint8_t{RT_TABLE_UNSPEC}; }

// An added unicast route must name an output interface, since this message carries no gateway;
// deletion has no such requirement.
std::vector<std::uint8_t> routeMessage(const Route &route, bool add) {
    if (route.type == RouteType::Unicast && add && route.outputInterface <= 0)
        throw std::invalid_argument("route " + routeText(route) + " needs an output interface");
    // The same normalized prefix feeds both the header length and the RTA_DST bytes, so the two
    // agree.
    const IpPrefix destination = route.destination.normalized();
    // NLM_F_EXCL makes adding a route that already exists fail with EEXIST instead of replacing
    // it.
    Message message(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    rtmsg header{};
    header.rtm_family = static_cast<unsigned char>(destination.family());
    header.rtm_dst_len = static_cast<unsigned char>(destination.length);
    // For example, table 1000 puts RT_TABLE_UNSPEC here and 1000 into RTA_TABLE below.
    header.rtm_table = headerTable(route.table);
    if (add) {
        header.rtm_protocol = RTPROT_BOOT;
        header.rtm_type = static_cast<unsigned char>(route.type);
        // A route straight onto a link is link scope, as `ip route add ... dev X` makes it.
        header.rtm_scope = route.type == RouteType::Unicast ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    } else {
        header.rtm_scope = RT_SCOPE_NOWHERE;  // matches any scope
        // An unspecified type, like the scope, lets a delete match a route of any type.
        header.rtm_type = RTN_UNSPEC;
    }
    message.fixed(header);
    message.u32(RTA_TABLE, route.table);
    // A /0 route sends no RTA_DST; the header's length of 0 alone describes it.
    if (destination.length > 0) message.address(RTA_DST, destination);
    if (route.outputInterface > 0) message.u32(RTA_OIF, static_cast<std::uint32_t>(route.outputInterface));
    if (route.metric) message.u32(RTA_PRIORITY, route.metric);
    return message.take();
}

// The family comes from rule.v6, so a destination of the other family is rejected before anything
// is sent.
std::vector<std::uint8_t> ruleMessage(const Rule &rule, bool add) {
    if (rule.destination && rule.destination->v6 != rule.v6)
        throw std::invalid_argument("rule " + rule.text() + " mixes IPv4 and IPv6");
    Message message(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    fib_rule_hdr header{};
    header.family = static_cast<std::uint8_t>(familyOf(rule.v6));
    header.action = static_cast<std::uint8_t>(rule.action);
    // Only a lookup rule names a table; other actions send RT_TABLE_UNSPEC and no FRA_TABLE.
    header.table = rule.action == RuleAction::Lookup ? headerTable(rule.table) : std::uint8_t{RT_TABLE_UNSPEC};
    header.flags = rule.invert ? FIB_RULE_INVERT : 0;
    std::optional<IpPrefix> destination;
    // A zero-length destination is sent as no destination at all, which is how decodeRuleMessage
    // reads it back.
    if (rule.destination && rule.destination->length > 0) destination = rule.destination->normalized();
    if (destination) header.dst_len = static_cast<std::uint8_t>(destination->length);
    message.fixed(header);
    // The priority is always sent, even when it is 0.
    message.u32(FRA_PRIORITY, rule.priority);
    if (rule.action == RuleAction::Lookup) message.u32(FRA_TABLE, rule.table);
    // Mark and mask always travel together, matching decodeRuleMessage, which turns a mask without
    // a mark into mark 0.
    if (rule.fwmark) {
        message.u32(FRA_FWMARK, *rule.fwmark);
        message.u32(FRA_FWMASK, rule.fwmask);
    }
    if (destination) message.address(FRA_DST, *destination);
    if (rule.suppressPrefixLength) message.u32(FRA_SUPPRESS_PREFIXLEN, *rule.suppressPrefixLength);
    if (!rule.inputInterface.empty()) message.text(FRA_IIFNAME, rule.inputInterface);
    if (!rule.outputInterface.empty()) message.text(FRA_OIFNAME, rule.outputInterface);
    return message.take();
}

// Assumes a full header is present, which splitMessages guarantees for each span it returns.
std::uint16_t messageType(std::span<const std::uint8_t> message) { return readFixed<nlmsghdr>(message)->nlmsg_type; }

}  // namespace

// Returns the NLMSGERR_ATTR_MSG text of an error or done message, or an empty string when there is
// none; the header flags alone tell where the attributes start.
std::string decodeErrorExplanation(std::span<const std::uint8_t> message) {
    const auto read = readFixed<nlmsghdr>(message);
    if (!read || (read->nlmsg_type != NLMSG_ERROR && read->nlmsg_type != NLMSG_DONE)) return {};
    const nlmsghdr header = *read;
    // Without NLM_F_ACK_TLVS the kernel attached no attributes.
    if (!(header.nlmsg_flags & NLM_F_ACK_TLVS)) return {};
    // The end of a dump carries only the error number before the attributes; an
    // acknowledgement also the request's header, or without NETLINK_CAP_ACK all of it.
    std::size_t offset = NLMSG_HDRLEN + align(sizeof(int));
    if (header.nlmsg_type == NLMSG_ERROR) {
        const auto error = readFixed<nlmsgerr>(message, NLMSG_HDRLEN);
        if (!error) return {};
        // When capped, only the error number and the request's header come before the attributes;
        // otherwise the whole echoed request does. For example, an echoed 40-byte request gives 16
        // + 4 + 40 = 60.
        offset = header.nlmsg_flags & NLM_F_CAPPED ? NLMSG_HDRLEN + sizeof(nlmsgerr)
                                                   : NLMSG_HDRLEN + sizeof(int) + align(error->msg.nlmsg_len);
    }
    // A message cut short before its attributes yields no text.
    if (offset > message.size()) return {};
    for (const auto &attribute : attributesOf(message.subspan(offset))) {
        if (attribute.type == NLMSGERR_ATTR_MSG) return textOf(attribute);
    }
    return {};
}

// Produces readable text for log and error messages; IPv6 rules get a suffix.
std::string Rule::text() const {
    std::string out = std::to_string(priority) + ": ";
    if (invert) out += "not ";
    out += "from all";
    if (destination) out += " to " + destination->text();
    if (fwmark) out += " fwmark " + hex(*fwmark) + "/" + hex(fwmask);
    if (!inputInterface.empty()) out += " iif " + inputInterface;
    if (!outputInterface.empty()) out += " oif " + outputInterface;
    switch (action) {
    case RuleAction::Lookup: out += " lookup " + tableName(table); break;
    case RuleAction::Blackhole: out += " blackhole"; break;
    case RuleAction::Unreachable: out += " unreachable"; break;
    case RuleAction::Prohibit: out += " prohibit"; break;
    default: out += " action " + std::to_string(static_cast<int>(action)); break;
    }
    if (suppressPrefixLength) out += " suppress_prefixlength " + std::to_string(*suppressPrefixLength);
    return out + (v6 ? " (IPv6)" : "");
}

// The message is built once into a shared const string, so copies of the exception share it.
NetlinkError::NetlinkError(int error, const std::string &operation, const std::string &kernelMessage)
    : std::system_error(error, std::generic_category(), operation),
      text_(std::make_shared<const std::string>("netlink: " + operation + ": " + errnoText(error) +
                                                (kernelMessage.empty() ? "" : " (" + kernelMessage + ")"))) {}

// Walks the same way attributesOf does, but over netlink headers: a length below a header or
// beyond the datagram ends the split, and the rest is dropped.
std::vector<std::span<const std::uint8_t>> splitMessages(std::span<const std::uint8_t> datagram) {
    std::vector<std::span<const std::uint8_t>> out;
    std::size_t offset = 0;
    while (datagram.size() - offset >= sizeof(nlmsghdr)) {
        const auto header = *readFixed<nlmsghdr>(datagram, offset);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) break;
        out.push_back(datagram.subspan(offset, header.nlmsg_len));
        offset += std::min(align(header.nlmsg_len), datagram.size() - offset);
    }
    return out;
}

// nlmsg_len must equal the span's size, as it does for spans from splitMessages; other message
// types, other families or a size mismatch give nullopt.
std::optional<Rule> decodeRuleMessage(std::span<const std::uint8_t> message) {
    const auto header = readFixed<nlmsghdr>(message);
    if (!header || header->nlmsg_type != RTM_NEWRULE || header->nlmsg_len != message.size()) return std::nullopt;
    const auto rule = readFixed<fib_rule_hdr>(message, NLMSG_HDRLEN);
    if (!rule || (rule->family != AF_INET && rule->family != AF_INET6)) return std::nullopt;
    Rule out;
    out.v6 = rule->family == AF_INET6;
    out.action = static_cast<RuleAction>(rule->action);
    // The 8-bit header table is only a fallback; FRA_TABLE, when present, overrides it with the
    // full number.
    out.table = rule->table;
    out.invert = rule->flags & FIB_RULE_INVERT;
    // A destination length beyond the family's bits makes the whole message unusable.
    if (rule->dst_len > (out.v6 ? 128 : 32)) return std::nullopt;
    std::span<const std::uint8_t> destination;
    bool sawMask = false;
    const std::size_t attributes = NLMSG_HDRLEN + align(sizeof(fib_rule_hdr));
    // min keeps subspan valid when the message is shorter than the padded headers, so attributesOf
    // sees an empty span.
    for (const auto &attribute : attributesOf(message.subspan(std::min(attributes, message.size())))) {
        switch (attribute.type) {
        case FRA_PRIORITY: if (auto v = u32Of(attribute)) out.priority = *v; break;
        case FRA_TABLE: if (auto v = u32Of(attribute)) out.table = *v; break;
        case FRA_FWMARK: if (auto v = u32Of(attribute)) out.fwmark = *v; break;
        case FRA_FWMASK:
            if (auto v = u32Of(attribute)) {
                out.fwmask = *v;
                sawMask = true;
            }
            break;
        case FRA_SUPPRESS_PREFIXLEN:
            // Newer kernels send it always, all ones meaning "not set".
            if (auto v = u32Of(attribute); v && *v != 0xffffffff) out.suppressPrefixLength = *v;
            break;
        case FRA_IIFNAME: out.inputInterface = textOf(attribute); break;
        case FRA_OIFNAME: out.outputInterface = textOf(attribute); break;
        // The address bytes are kept and turned into a prefix after the loop, and only when
        // dst_len is above 0.
        case FRA_DST: destination = attribute.data; break;
        default: break;
        }
    }
    // The kernel leaves the mark out when it is 0 but still sends its mask.
    if (!out.fwmark && sawMask) out.fwmark = 0;
    if (rule->dst_len > 0) {
        // A rule with dst_len above 0 but a missing or wrongly sized address is dropped whole.
        out.destination = prefixOf(out.v6, destination, rule->dst_len);
        if (!out.destination) return std::nullopt;
    }
    return out;
}

// Makes the same checks as decodeRuleMessage, but every route gets a destination: length 0 with no
// RTA_DST yields a zero-length prefix.
std::optional<Route> decodeRouteMessage(std::span<const std::uint8_t> message) {
    const auto header = readFixed<nlmsghdr>(message);
    if (!header || header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len != message.size()) return std::nullopt;
    const auto route = readFixed<rtmsg>(message, NLMSG_HDRLEN);
    if (!route || (route->rtm_family != AF_INET && route->rtm_family != AF_INET6)) return std::nullopt;
    Route out;
    const bool v6 = route->rtm_family == AF_INET6;
    // As with rules, RTA_TABLE overrides the 8-bit header table.
    out.table = route->rtm_table;
    out.type = static_cast<RouteType>(route->rtm_type);
    std::span<const std::uint8_t> destination;
    const std::size_t attributes = NLMSG_HDRLEN + align(sizeof(rtmsg));
    for (const auto &attribute : attributesOf(message.subspan(std::min(attributes, message.size())))) {
        switch (attribute.type) {
        case RTA_TABLE: if (auto v = u32Of(attribute)) out.table = *v; break;
        case RTA_OIF: if (auto v = u32Of(attribute)) out.outputInterface = static_cast<int>(*v); break;
        case RTA_PRIORITY: if (auto v = u32Of(attribute)) out.metric = *v; break;
        case RTA_DST: destination = attribute.data; break;
        default: break;
        }
    }
    auto prefix = prefixOf(v6, destination, route->rtm_dst_len);
    if (!prefix) return std::nullopt;
    out.destination = *prefix;
    return out;
}

// SOCK_CLOEXEC keeps the socket out of child processes, and binding with nl_pid 0 lets the kernel
// assign the port id.
RouteNetlink::RouteNetlink() : buffer_(kReceiveBufferSize) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) throw NetlinkError(errno, "open a routing socket");
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        // The socket is closed here because the destructor does not run when a constructor throws.
        const int error = errno;
        ::close(fd_);
        throw NetlinkError(error, "bind the routing socket");
    }
    // Both only improve the errors (the kernel's explanation, without the echoed request);
    // an old kernel without them still works.
    const int on = 1;
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
    ::setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
}

RouteNetlink::~RouteNetlink() {
    if (fd_ >= 0) ::close(fd_);
}

// Every request asks for an acknowledgement, so even one with no data answer ends with an
// NLMSG_ERROR carrying 0, which is what ends the receive loop. The data messages seen before that
// end are returned.
std::vector<std::vector<std::uint8_t>> RouteNetlink::transact(std::vector<std::uint8_t> request, const std::string &operation) {
    const std::uint32_t sequence = ++sequence_;
    nlmsghdr header;
    // The request must hold a full netlink header, as the output of Message::take does.
    std::memcpy(&header, request.data(), sizeof header);
    header.nlmsg_seq = sequence;
    header.nlmsg_flags |= NLM_F_ACK;
    std::memcpy(request.data(), &header, sizeof header);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A send interrupted by a signal is retried; any other send error throws.
    for (;;) {
        const auto sent = ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
        if (sent >= 0) break;
        if (errno != EINTR) throw NetlinkError(errno, operation + " (send)");
    }

    std::vector<std::vector<std::uint8_t>> answers;
    bool interrupted = false;
    for (;;) {
        sockaddr_nl from{};
        iovec vector{buffer_.data(), buffer_.size()};
        msghdr received{};
        received.msg_name = &from;
        received.msg_namelen = sizeof from;
        received.msg_iov = &vector;
        received.msg_iovlen = 1;
        const auto size = ::recvmsg(fd_, &received, 0);
        if (size < 0) {
            if (errno == EINTR) continue;
            throw NetlinkError(errno, operation + " (receive)");
        }
        // A datagram larger than buffer_ would arrive truncated, so the call fails with EMSGSIZE
        // rather than parse half of it.
        if (received.msg_flags & MSG_TRUNC) throw NetlinkError(EMSGSIZE, operation + " (receive)");
        if (from.nl_pid != 0) continue;  // only the kernel answers our requests
        for (const auto message : splitMessages(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(size)))) {
            const auto answer = *readFixed<nlmsghdr>(message);
            if (answer.nlmsg_seq != sequence) continue;  // a late answer to an earlier request
            // The interruption flag can arrive on any part of a dump, so it is remembered until
            // the closing message.
            if (answer.nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
            if (answer.nlmsg_type == NLMSG_ERROR || answer.nlmsg_type == NLMSG_DONE) {
                // The error number follows the header; 0 in an NLMSG_ERROR acknowledges success.
                const auto code = readFixed<int>(message, NLMSG_HDRLEN);
                if (code && *code < 0) throw NetlinkError(-*code, operation, decodeErrorExplanation(message));
                // A dump changed while it was read: the caller reads it again.
                if (interrupted) throw NetlinkError(EINTR, operation + " (the listing changed while it was read)");
                return answers;
            }
            if (answer.nlmsg_type == NLMSG_NOOP || answer.nlmsg_type == NLMSG_OVERRUN) continue;
            answers.emplace_back(message.begin(), message.end());
        }
    }
}

// EINTR failures are retried up to kDumpAttempts times, each with a fresh copy of the request and
// a new sequence number; any other error, or the last EINTR, goes to the caller.
std::vector<std::vector<std::uint8_t>> RouteNetlink::dump(const std::vector<std::uint8_t> &request, const std::string &operation) {
    for (int attempt = 1;; ++attempt) {
        try {
            return transact(request, operation);
        } catch (const NetlinkError &error) {
            if (error.code().value() != EINTR || attempt == kDumpAttempts) throw;
        }
    }
}

// A name that is empty, or IFNAMSIZ characters or longer, is rejected as ENODEV without asking the
// kernel. Otherwise the link is looked up by IFLA_IFNAME, and a kernel error from transact
// propagates.
int RouteNetlink::interfaceIndex(const std::string &name) {
    const std::string operation = "find interface " + name;
    if (name.empty() || name.size() >= IFNAMSIZ) throw NetlinkError(ENODEV, operation);
    Message message(RTM_GETLINK, 0);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    message.fixed(info);
    message.text(IFLA_IFNAME, name);
    for (const auto &answer : transact(message.take(), operation)) {
        if (messageType(answer) != RTM_NEWLINK) continue;
        if (auto link = readFixed<ifinfomsg>(answer, NLMSG_HDRLEN); link && link->ifi_index > 0) return link->ifi_index;
    }
    throw NetlinkError(ENODEV, operation);
}

// ifi_change limits the change to IFF_UP, so the link's other flags stay as they are.
void RouteNetlink::setLinkUp(int interfaceIndex) {
    Message message(RTM_NEWLINK, 0);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = interfaceIndex;
    info.ifi_flags = IFF_UP;
    info.ifi_change = IFF_UP;
    message.fixed(info);
    transact(message.take(), "set interface #" + std::to_string(interfaceIndex) + " up");
}

// ifi_change stays 0, so no flag changes and only IFLA_MTU is applied.
void RouteNetlink::setMtu(int interfaceIndex, std::uint32_t mtu) {
    Message message(RTM_NEWLINK, 0);
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = interfaceIndex;
    message.fixed(info);
    message.u32(IFLA_MTU, mtu);
    transact(message.take(), "set the MTU of interface #" + std::to_string(interfaceIndex) + " to " + std::to_string(mtu));
}

void RouteNetlink::addAddress(int interfaceIndex, const IpPrefix &address) {
    // Replacing makes a second call with the same address a no-op instead of EEXIST.
    Message message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
    ifaddrmsg header{};
    header.ifa_family = static_cast<std::uint8_t>(address.family());
    header.ifa_prefixlen = static_cast<std::uint8_t>(address.length);
    // IPv6 addresses skip duplicate address detection; the flag is set both in the 8-bit field and
    // in IFA_FLAGS.
    header.ifa_flags = address.v6 ? IFA_F_NODAD : 0;
    header.ifa_scope = RT_SCOPE_UNIVERSE;
    header.ifa_index = static_cast<std::uint32_t>(interfaceIndex);
    message.fixed(header);
    message.address(IFA_LOCAL, address);
    message.address(IFA_ADDRESS, address);
    if (address.v6) message.u32(IFA_FLAGS, IFA_F_NODAD);
    transact(message.take(), "add address " + address.text() + " to interface #" + std::to_string(interfaceIndex));
}

// Throws invalid_argument from routeMessage before any I/O, or NetlinkError with EEXIST for a
// route already present.
void RouteNetlink::addRoute(const Route &route) { transact(routeMessage(route, true), "add route " + routeText(route)); }

void RouteNetlink::deleteRoute(const Route &route) { transact(routeMessage(route, false), "delete route " + routeText(route)); }

// The dump covers every table of the family; filtering on the decoded 32-bit table happens here,
// so tables above 255 match as well.
std::vector<Route> RouteNetlink::listRoutes(bool v6, std::uint32_t table) {
    Message message(RTM_GETROUTE, NLM_F_DUMP);
    rtmsg header{};
    header.rtm_family = static_cast<unsigned char>(familyOf(v6));
    message.fixed(header);
    std::vector<Route> out;
    for (const auto &answer : dump(message.take(), std::string("list ") + familyName(v6) + " routes")) {
        auto route = decodeRouteMessage(answer);
        if (route && route->destination.v6 == v6 && route->table == table) out.push_back(*route);
    }
    return out;
}

// A route that vanished between listing and deleting counts as done but is left out of the
// returned count.
std::size_t RouteNetlink::flushTable(bool v6, std::uint32_t table) {
    std::size_t deleted = 0;
    for (const Route &route : listRoutes(v6, table)) {
        try {
            deleteRoute(route);
            ++deleted;
        } catch (const NetlinkError &error) {
            // Gone meanwhile (its interface went away, say): what we wanted.
            if (error.code().value() != ESRCH && error.code().value() != ENOENT) throw;
        }
    }
    return deleted;
}

void RouteNetlink::addRule(const Rule &rule) { transact(ruleMessage(rule, true), "add rule " + rule.text()); }

void RouteNetlink::deleteRule(const Rule &rule) { transact(ruleMessage(rule, false), "delete rule " + rule.text()); }

// The family is checked again after decoding, and messages that do not decode are skipped.
std::vector<Rule> RouteNetlink::listRules(bool v6) {
    Message message(RTM_GETRULE, NLM_F_DUMP);
    fib_rule_hdr header{};
    header.family = static_cast<std::uint8_t>(familyOf(v6));
    message.fixed(header);
    std::vector<Rule> out;
    for (const auto &answer : dump(message.take(), std::string("list ") + familyName(v6) + " rules")) {
        auto rule = decodeRuleMessage(answer);
        if (rule && rule->v6 == v6) out.push_back(*rule);
    }
    return out;
}

// first and last are inclusive; for example, 9000 to 9010 removes rules at 9000, 9005 and 9010. A
// rule already gone gives ENOENT and is skipped without being counted.
std::size_t RouteNetlink::deleteRulesInPriorityRange(bool v6, std::uint32_t first, std::uint32_t last) {
    std::size_t deleted = 0;
    for (const Rule &rule : listRules(v6)) {
        if (rule.priority < first || rule.priority > last) continue;
        try {
            deleteRule(rule);
            ++deleted;
        } catch (const NetlinkError &error) {
            if (error.code().value() != ENOENT) throw;
        }
    }
    return deleted;
}

}  // namespace nimbra::ostrel::netlink
