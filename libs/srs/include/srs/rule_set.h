#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// The in-memory model of a sing-box binary rule set (".srs"): a list of headless rules.
namespace nimbra::srs {

// Any input the decoder cannot accept: bad magic, unsupported version, broken zlib
// stream, bad varint, a count larger than the bytes that follow, unknown item, ...
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Version 1 stores a domain suffix as an exact name plus a ".name" prefix; version 2
// stores it once behind a root marker; version 3 only adds network-type items.
inline constexpr std::uint8_t kVersion1 = 1;
inline constexpr std::uint8_t kVersion2 = 2;
inline constexpr std::uint8_t kVersion3 = 3;
inline constexpr std::uint8_t kMaxVersion = kVersion3;

// An inclusive address range of an IP-CIDR item: 4 (IPv4) or 16 (IPv6) bytes each, in
// network byte order.
struct IpRange {
    std::vector<std::uint8_t> from;
    std::vector<std::uint8_t> to;

    bool operator==(const IpRange &) const = default;
};

// Items of one kind are alternatives; the domain items (domain, suffix, keyword, regex)
// form one group, and every other non-empty kind is a further condition.
struct DefaultRule {
    std::vector<std::string> domain;        // exact names
    std::vector<std::string> domainSuffix;  // "a.com": a.com and its subdomains; ".a.com": subdomains only
    std::vector<std::string> domainKeyword; // substrings
    std::vector<std::string> domainRegex;   // searched in the name
    std::vector<std::uint16_t> queryType;
    std::vector<std::string> network;
    std::vector<IpRange> sourceIpCidr;
    std::vector<IpRange> ipCidr;
    std::vector<std::uint16_t> sourcePort;
    std::vector<std::string> sourcePortRange;
    std::vector<std::uint16_t> port;
    std::vector<std::string> portRange;
    std::vector<std::string> processName;
    std::vector<std::string> processPath;
    std::vector<std::string> processPathRegex;
    std::vector<std::string> packageName;
    std::vector<std::string> wifiSsid;
    std::vector<std::string> wifiBssid;
    std::vector<std::uint8_t> networkType;  // needs version 3
    bool networkIsExpensive = false;        // needs version 3
    bool networkIsConstrained = false;      // needs version 3
    bool invert = false;

    bool hasDomainConditions() const;
    // True when the rule also depends on something other than the host name.
    bool hasOtherConditions() const;

    bool operator==(const DefaultRule &) const = default;
};

enum class LogicalMode : std::uint8_t { And = 0, Or = 1 };

struct Rule;

struct LogicalRule {
    LogicalMode mode = LogicalMode::Or;
    std::vector<Rule> rules;
    bool invert = false;

    bool operator==(const LogicalRule &other) const;
};

struct Rule {
    std::variant<DefaultRule, LogicalRule> value;

    Rule() = default;
    // Implicit, so lists of rules read naturally: {DefaultRule{...}, LogicalRule{...}}.
    Rule(DefaultRule rule) : value(std::move(rule)) {}
    Rule(LogicalRule rule) : value(std::move(rule)) {}

    bool isLogical() const { return std::holds_alternative<LogicalRule>(value); }
    const DefaultRule &asDefault() const { return std::get<DefaultRule>(value); }
    DefaultRule &asDefault() { return std::get<DefaultRule>(value); }
    const LogicalRule &asLogical() const { return std::get<LogicalRule>(value); }
    LogicalRule &asLogical() { return std::get<LogicalRule>(value); }

    bool operator==(const Rule &) const = default;
};

inline bool LogicalRule::operator==(const LogicalRule &other) const {
    return mode == other.mode && invert == other.invert && rules == other.rules;
}

struct RuleSet {
    std::uint8_t version = kVersion1;  // the version read from a file; encode() takes its own
    std::vector<Rule> rules;

    bool operator==(const RuleSet &) const = default;
};

}  // namespace nimbra::srs
