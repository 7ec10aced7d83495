/*
 * Compiles a sing-box route section (rule sets, rules and the final outbound) into CompiledRule
 * trees once, then matches connections against them. The constructor loads rule sets first, so
 * that rules can point into them by tag. Rules that cannot be compiled, or whose action or
 * outbound is unavailable, are kept but marked skip, so "rule N" in logs matches the N-th entry of
 * the configuration. evaluate scans from a given index and returns the first deciding step, with
 * `next` set past it so a caller can resume after a sniff or resolve step; with no match it
 * returns the final outbound.
 */
#include "router.h"

#include "domain_matcher.h"
#include "log.h"
#include "rule_set_source.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <array>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace nimbra::ostrel {

namespace {

using Address16 = std::array<std::uint8_t, 16>;

// Addresses compare as 16 bytes, IPv4 mapped into IPv6.
Address16 bytesOf(const asio::ip::address &address) {
    if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
    return address.to_v6().to_bytes();
}

struct IpRange {
    Address16 from{};
    Address16 to{};
    // std::array compares lexicographically, which for big-endian bytes is numeric order; both
    // ends are inclusive.
    bool contains(const Address16 &address) const { return from <= address && address <= to; }
};

// Text without a slash is one address. At most three digits are allowed, so stoi cannot overflow
// or throw.
std::optional<IpRange> parseCidr(const std::string &text) {
    const std::size_t slash = text.find('/');
    asio::error_code error;
    const auto address = asio::ip::make_address(text.substr(0, slash), error);
    if (error) return std::nullopt;
    const int bits = address.is_v4() ? 32 : 128;
    int prefix = bits;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return std::nullopt;
        prefix = std::stoi(digits);
        if (prefix > bits) return std::nullopt;
    }
    IpRange range;
    range.from = range.to = bytesOf(address);
    const int hostBits = bits - prefix;  // counted from the end of the 16 bytes
    for (int bit = 0; bit < hostBits; ++bit) {
        const int index = 15 - bit / 8;
        const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
        range.from[index] &= static_cast<std::uint8_t>(~mask);
        range.to[index] |= mask;
    }
    return range;
}

// Keys a rule may carry that only tune its action, so they do not stop evaluation.
const std::set<std::string> kActionKeys = {"action", "outbound", "sniffer", "timeout", "method", "no_drop", "strategy",
                                           "server", "override_address", "override_port", "udp_disable_domain_unmapping",
                                           "udp_connect", "udp_timeout", "tls_fragment", "tls_record_fragment",
                                           "tls_fragment_fallback_delay", "network_strategy", "fallback_delay"};
// A key in neither this set nor kActionKeys makes compileConditions reject the whole rule.
const std::set<std::string> kMatchKeys = {"domain", "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr",
                                          "ip_is_private", "port", "port_range", "rule_set", "inbound", "network",
                                          "protocol", "invert", "type", "mode", "rules", "ip_version"};

}  // namespace

// One node type with three roles: a plain rule, whose non-empty condition groups must all match,
// any item within a group sufficing; a logical rule over `children`; or a rule set whose
// `children` are its rules, tested by setMatches. The action fields matter only for top-level
// rules.
struct CompiledRule {
    // conditions; an empty group does not take part
    DomainMatcher domainItems;  // from the rule, or a binary rule set's rule
    std::vector<IpRange> ipRanges;
    bool ipIsPrivate = false;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;
    // These point into sets owned by the Router's ruleSets_, which holds them for the Router's
    // lifetime.
    std::vector<const CompiledRule *> ruleSets;  // each a set: matches when any of its rules does
    std::vector<std::string> inbounds, networks, protocols;
    // 0 sets no condition; 4 requires IPv4, and any other non-zero value requires IPv6.
    int ipVersion = 0;
    bool invert = false;
    // Also set when a binary rule's regex or port range fails to parse, and for rule-set rules
    // from JSON that do not compile.
    bool neverMatches = false;  // a headless rule with conditions this core cannot see

    bool logical = false;
    // Without "and" the logical rule is an OR.
    bool logicalAnd = false;
    std::vector<std::unique_ptr<CompiledRule>> children;  // logical sub-rules, or a set's rules

    std::string action = "route";
    Outbound *outbound = nullptr;
    // Replaced by a rule's timeout, clamped to 1 ms to 10 s.
    std::chrono::milliseconds sniffTimeout{300};
    std::string resolveServer, resolveStrategy;
    // Skipped rules stay in rules_ to keep the indices, but evaluate passes over them.
    bool skip = false;

    bool hasDomainGroup() const { return !domainItems.empty(); }
    bool domainMatches(const std::string &domain) const { return domainItems.matches(domain); }

    // A set with no rules never matches.
    bool setMatches(const RouteInput &input) const {
        for (const auto &rule : children) {
            if (rule->matches(input)) return true;
        }
        return false;
    }

    // An AND starts true and an OR starts false, so an empty AND matches and an empty OR does not.
    // invert flips the result of either kind.
    bool matches(const RouteInput &input) const {
        bool result;
        if (logical) {
            result = logicalAnd;
            for (const auto &child : children) {
                const bool hit = child->matches(input);
                if (logicalAnd && !hit) { result = false; break; }
                if (!logicalAnd && hit) { result = true; break; }
            }
        } else {
            result = !neverMatches && conditionsMatch(input);
        }
        return invert ? !result : result;
    }

    bool conditionsMatch(const RouteInput &input) const {
        const std::string domain = normalizedDomain(input.domain());
        const auto address = input.address();
        if (hasDomainGroup() && !domainMatches(domain)) return false;
        if (!ipRanges.empty() || ipIsPrivate) {
            // A name not yet resolved has no address; after a resolve step fills `resolved`, a
            // later evaluate can match here.
            if (!address) return false;
            const Address16 bytes = bytesOf(*address);
            bool hit = ipIsPrivate && isPrivateAddress(*address);
            for (const auto &range : ipRanges) hit = hit || range.contains(bytes);
            if (!hit) return false;
        }
        if (!ports.empty()) {
            bool hit = false;
            // Both ends of a range are inclusive; a single port is stored as (p, p).
            for (const auto &[low, high] : ports) hit = hit || (input.destination.port >= low && input.destination.port <= high);
            if (!hit) return false;
        }
        if (!ruleSets.empty()) {
            bool hit = false;
            for (const CompiledRule *set : ruleSets) hit = hit || set->setMatches(input);
            if (!hit) return false;
        }
        if (!inbounds.empty() && std::find(inbounds.begin(), inbounds.end(), input.inbound) == inbounds.end()) return false;
        if (!networks.empty() && std::find(networks.begin(), networks.end(), input.network) == networks.end()) return false;
        if (!protocols.empty() && std::find(protocols.begin(), protocols.end(), input.protocol) == protocols.end()) return false;
        if (ipVersion != 0) {
            if (!address || (ipVersion == 4) != address->is_v4()) return false;
        }
        return true;
    }
};

namespace {

// Fills the match conditions of a JSON rule; false with the reason when a key is not
// one this core can evaluate.
bool compileConditions(const json &rule, CompiledRule &out, const std::map<std::string, const CompiledRule *> &sets,
                       std::string &why, int depth) {
    // Keys are handled independently, so the order of "type", "mode" and "rules" in the object
    // does not matter. Repeated list keys such as inbound replace rather than merge.
    for (const auto &[key, value] : rule.items()) {
        if (kActionKeys.count(key)) continue;
        if (!kMatchKeys.count(key)) {
            why = "condition \"" + key + "\" is not evaluated by this core";
            return false;
        }
        // All domain keys add to the one matcher, which makes them a single group.
        if (DomainMatcher::isDomainKey(key)) {
            if (!out.domainItems.add(key, value, why)) return false;
        } else if (key == "ip_cidr") {
            for (auto &cidr : textList(value)) {
                auto range = parseCidr(cidr);
                if (!range) {
                    why = "ip_cidr \"" + cidr.substr(0, 60) + "\" is not an address range";
                    return false;
                }
                out.ipRanges.push_back(*range);
            }
        } else if (key == "ip_is_private") out.ipIsPrivate = value.is_boolean() && value.get<bool>();
        else if (key == "port") {
            // A lone integer is accepted as a one-element list.
            const json list = value.is_array() ? value : json::array({value});
            for (const json &port : list) {
                // The range is checked before the narrowing cast, so 70000 is rejected instead of
                // wrapping.
                if (!port.is_number_integer() || port.get<long long>() < 0 || port.get<long long>() > 65535) {
                    why = "port " + port.dump().substr(0, 20) + " is not a port";
                    return false;
                }
                const auto p = static_cast<std::uint16_t>(port.get<long long>());
                out.ports.emplace_back(p, p);
            }
        } else if (key == "port_range") {
            for (auto &range : textList(value)) {
                const std::size_t colon = range.find(':');
                try {
                    // Accepts "low:high", ":high" (low 0) and "low:" (high 65535); "1000:" gives
                    // 1000 to 65535. Text with no colon, or a non-numeric side (which makes stol
                    // throw), is rejected by the catch below.
                    const long low = colon == 0 ? 0 : std::stol(range.substr(0, colon));
                    const long high = colon == std::string::npos || colon + 1 == range.size() ? 65535 : std::stol(range.substr(colon + 1));
                    if (colon == std::string::npos || low < 0 || high > 65535 || low > high) throw std::invalid_argument(range);
                    out.ports.emplace_back(static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high));
                } catch (const std::exception &) {
                    why = "port_range \"" + range.substr(0, 20) + "\" is not a range";
                    return false;
                }
            }
        } else if (key == "rule_set") {
            for (auto &tag : textList(value)) {
                const auto it = sets.find(tag);
                // A tag mapped to nullptr (a set that failed to load) fails just like an unknown
                // tag, and the rule is skipped.
                if (it == sets.end() || !it->second) {
                    why = "rule set \"" + tag + "\" is not available to this core";
                    return false;
                }
                out.ruleSets.push_back(it->second);
            }
        } else if (key == "inbound") out.inbounds = textList(value);
        else if (key == "network") out.networks = textList(value);
        else if (key == "protocol") out.protocols = textList(value);
        else if (key == "invert") out.invert = value.is_boolean() && value.get<bool>();
        else if (key == "ip_version") out.ipVersion = value.is_number_integer() ? value.get<int>() : 0;
        else if (key == "type") {
            // A non-string value equals neither string, so it is rejected as unknown.
            if (value != "logical" && value != "default") {
                why = "rule type " + value.dump().substr(0, 20) + " is unknown";
                return false;
            }
            out.logical = value == "logical";
        } else if (key == "mode") out.logicalAnd = value == "and";
        else if (key == "rules") {
            // The depth limit bounds the recursion on nested logical rules.
            if (depth > 16 || !value.is_array()) {
                why = "logical rule too deep or without rules";
                return false;
            }
            for (const json &child : value) {
                auto compiled = std::make_unique<CompiledRule>();
                // One bad child fails its parent, and `why` holds the child's reason.
                if (!child.is_object() || !compileConditions(child, *compiled, sets, why, depth + 1)) return false;
                out.children.push_back(std::move(compiled));
            }
        }
    }
    return true;
}

// A binary rule set's rules in the form the router evaluates.
std::unique_ptr<CompiledRule> fromSrsRule(const srs::Rule &rule, int depth) {
    auto out = std::make_unique<CompiledRule>();
    if (rule.isLogical()) {
        const auto &logical = rule.asLogical();
        out->logical = true;
        out->logicalAnd = logical.mode == srs::LogicalMode::And;
        out->invert = logical.invert;
        // Below depth 32 children are no longer converted, which bounds the recursion; that node
        // keeps its mode and invert with no children.
        if (depth < 32) {
            for (const auto &child : logical.rules) out->children.push_back(fromSrsRule(child, depth + 1));
        }
        return out;
    }
    const srs::DefaultRule &item = rule.asDefault();
    out->invert = item.invert;
    try {
        // A regex the library cannot compile disables only this rule, not the whole set.
        out->domainItems.addRuleSetItems(item);
    } catch (const std::regex_error &) {
        out->neverMatches = true;
    }
    for (const auto &range : item.ipCidr) {
        IpRange converted;
        // 4-byte addresses take the same mapped form as bytesOf, so binary and text ranges compare
        // alike; any other length gives all-zero bytes.
        auto widen = [](const std::vector<std::uint8_t> &bytes) {
            Address16 out16{};
            if (bytes.size() == 4) {
                out16[10] = out16[11] = 0xff;
                std::copy(bytes.begin(), bytes.end(), out16.begin() + 12);
            } else if (bytes.size() == 16) {
                std::copy(bytes.begin(), bytes.end(), out16.begin());
            }
            return out16;
        };
        converted.from = widen(range.from);
        converted.to = widen(range.to);
        out->ipRanges.push_back(converted);
    }
    for (std::uint16_t port : item.port) out->ports.emplace_back(port, port);
    for (const auto &range : item.portRange) {
        const std::size_t colon = range.find(':');
        try {
            const long low = colon == 0 ? 0 : std::stol(range.substr(0, colon));
            const long high = colon == std::string::npos || colon + 1 == range.size() ? 65535 : std::stol(range.substr(colon + 1));
            // Values out of range are dropped from the port group, while a parse failure disables
            // the rule.
            if (low >= 0 && high <= 65535 && low <= high) out->ports.emplace_back(std::uint16_t(low), std::uint16_t(high));
        } catch (const std::exception &) {
            out->neverMatches = true;
        }
    }
    out->networks = item.network;
    // Conditions on processes, sources, Wi-Fi and the like cannot be seen here.
    if (!item.sourceIpCidr.empty() || !item.sourcePort.empty() || !item.sourcePortRange.empty() ||
        !item.processName.empty() || !item.processPath.empty() || !item.processPathRegex.empty() ||
        !item.packageName.empty() || !item.wifiSsid.empty() || !item.wifiBssid.empty() || !item.networkType.empty() ||
        item.networkIsExpensive || item.networkIsConstrained || !item.queryType.empty()) {
        // These rules never match, so a set holding them still matches through its other rules.
        out->neverMatches = true;
    }
    return out;
}

// Returns nullptr, with the reason in `why`, when the source cannot be loaded. A rule of a JSON
// source that fails to compile becomes a neverMatches placeholder, so the set still loads.
std::unique_ptr<CompiledRule> loadRuleSet(const json &entry, const singbox_config::Options &options, std::string &why) {
    auto set = std::make_unique<CompiledRule>();
    const auto source = loadRuleSetSource(entry, options, why);
    if (!source) return nullptr;
    if (source->binary) {
        for (const auto &rule : source->binary->rules) set->children.push_back(fromSrsRule(rule, 0));
        return set;
    }
    // Rules inside a set cannot refer to other sets: any rule_set key in them fails and turns the
    // rule into a placeholder.
    static const std::map<std::string, const CompiledRule *> noSets;
    for (const json &rule : source->rules) {
        auto compiled = std::make_unique<CompiledRule>();
        std::string ruleWhy;
        if (!rule.is_object() || !compileConditions(rule, *compiled, noSets, ruleWhy, 0)) {
            compiled = std::make_unique<CompiledRule>();
            compiled->neverMatches = true;
        }
        set->children.push_back(std::move(compiled));
    }
    return set;
}

}  // namespace

std::string RouteInput::domain() const {
    // A name the client asked for wins; sniffing only names connections made to an address.
    if (!destination.address()) return destination.host;
    return sniffedDomain;
}

// The resolved address counts only when the destination is a name.
std::optional<asio::ip::address> RouteInput::address() const {
    if (auto literal = destination.address()) return literal;
    return resolved;
}

bool isPrivateAddress(const asio::ip::address &address) {
    // Built once, on first use; every literal here parses, so the dereference holds.
    static const std::vector<IpRange> ranges = [] {
        std::vector<IpRange> list;
        for (const char *cidr : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                                 "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "::/128",
                                 "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"}) {
            list.push_back(*parseCidr(cidr));
        }
        return list;
    }();
    const Address16 bytes = bytesOf(address);
    return std::any_of(ranges.begin(), ranges.end(), [&](const IpRange &range) { return range.contains(bytes); });
}

// Throws when loading a rule set throws or when the final outbound does not exist. A set that
// merely fails to load is logged and left out.
Router::Router(const json &route, const Outbounds &outbounds, const singbox_config::Options &options) {
    std::map<std::string, const CompiledRule *> sets;
    if (const auto it = route.find("rule_set"); it != route.end() && it->is_array()) {
        for (const json &entry : *it) {
            const std::string tag = entry.value("tag", std::string());
            std::string why;
            std::unique_ptr<CompiledRule> set;
            try {
                set = loadRuleSet(entry, options, why);
            } catch (const std::exception &error) {
                throw std::runtime_error("rule set \"" + tag + "\": " + error.what());
            }
            if (!set) {
                logWarn("router: rule set \"" + tag + "\" skipped: " + why);
                // emplace keeps an existing entry, so with repeated tags the first one wins.
                sets.emplace(tag, nullptr);
                continue;
            }
            logDebug("router: rule set \"" + tag + "\" loaded with " + std::to_string(set->children.size()) + " rule(s)");
            sets.emplace(tag, set.get());
            ruleSets_.push_back(std::move(set));
        }
    }
    if (const auto it = route.find("rules"); it != route.end() && it->is_array()) {
        for (std::size_t i = 0; i < it->size(); ++i) {
            const json &rule = (*it)[i];
            auto compiled = std::make_unique<CompiledRule>();
            std::string why;
            // A rule that fails is marked skip rather than dropped, keeping indices aligned with
            // the configuration array.
            if (!rule.is_object() || !compileConditions(rule, *compiled, sets, why, 0)) {
                compiled->skip = true;
            } else {
                compiled->action = rule.value("action", std::string("route"));
                // bypass is routed exactly like route; both need an existing outbound.
                if (compiled->action == "route" || compiled->action == "bypass") {
                    compiled->outbound = outbounds.find(rule.value("outbound", std::string()));
                    if (!compiled->outbound) {
                        compiled->skip = true;
                        why = "outbound \"" + rule.value("outbound", std::string()) + "\" does not exist";
                    }
                } else if (compiled->action == "sniff") {
                    // "500ms" gives 500 ms and "2s" gives 2000 ms, because atoi reads the leading
                    // digits and "ms" is tested before "s". "30s" is clamped to 10 s and "0ms" to
                    // 1 ms. A string with neither suffix keeps the default, which the clamp leaves
                    // unchanged.
                    if (rule.contains("timeout") && rule["timeout"].is_string()) {
                        const std::string timeout = rule["timeout"].get<std::string>();
                        if (timeout.ends_with("ms")) compiled->sniffTimeout = std::chrono::milliseconds(std::atoi(timeout.c_str()));
                        else if (timeout.ends_with("s")) compiled->sniffTimeout = std::chrono::seconds(std::atoi(timeout.c_str()));
                        compiled->sniffTimeout = std::clamp(compiled->sniffTimeout, std::chrono::milliseconds(1), std::chrono::milliseconds(10'000));
                    }
                } else if (compiled->action == "resolve") {
                    compiled->resolveServer = rule.value("server", std::string());
                    compiled->resolveStrategy = rule.value("strategy", std::string());
                } else if (compiled->action != "reject" && compiled->action != "hijack-dns" && compiled->action != "route-options") {
                    compiled->skip = true;
                    why = "action \"" + compiled->action + "\" is not available in this core";
                }
            }
            if (compiled->skip) logWarn("router: rule " + std::to_string(i) + " skipped: " + why);
            rules_.push_back(std::move(compiled));
        }
    }
    const std::string finalTag = route.value("final", std::string());
    // An empty "final" falls back to outbounds.first(); a null result from either lookup throws.
    final_ = finalTag.empty() ? outbounds.first() : outbounds.find(finalTag);
    if (!final_) throw std::runtime_error("route: final outbound \"" + finalTag + "\" does not exist");
}

Router::~Router() = default;

// `from` lets a caller resume after a sniff or resolve step. With rules [sniff, route by domain],
// the first call from 0 returns Sniff with next 1, and the call after sniffing starts at rule 1. A
// skipped or non-matching rule is passed over; the fallback step sets next to the rule count.
RouteStep Router::evaluate(const RouteInput &input, std::size_t from) const {
    for (std::size_t i = from; i < rules_.size(); ++i) {
        const CompiledRule &rule = *rules_[i];
        if (rule.skip || !rule.matches(input)) continue;
        RouteStep step;
        step.rule = "rule " + std::to_string(i);
        step.next = i + 1;
        if (rule.action == "route" || rule.action == "bypass") {
            step.kind = RouteStep::Kind::Route;
            step.outbound = rule.outbound;
            return step;
        }
        if (rule.action == "reject") {
            step.kind = RouteStep::Kind::Reject;
            return step;
        }
        if (rule.action == "sniff") {
            step.kind = RouteStep::Kind::Sniff;
            step.sniffTimeout = rule.sniffTimeout;
            return step;
        }
        if (rule.action == "resolve") {
            step.kind = RouteStep::Kind::Resolve;
            step.resolveServer = rule.resolveServer;
            step.resolveStrategy = rule.resolveStrategy;
            return step;
        }
        if (rule.action == "hijack-dns") {
            step.kind = RouteStep::Kind::HijackDns;
            return step;
        }
    }
    RouteStep step;
    step.kind = RouteStep::Kind::Route;
    step.outbound = final_;
    step.rule = "final";
    step.next = rules_.size();
    return step;
}

}  // namespace nimbra::ostrel
