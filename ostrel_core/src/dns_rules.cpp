/*
 * Turns the JSON of dns.rules into a tree of DnsRule objects and finds the first rule that matches
 * a query. For each top-level rule, compileConditions builds the conditions and compileAction
 * builds the action. A rule set that a rule names is loaded on first use through RuleSetLoader:
 * JSON sets reuse compileConditions, and binary sets go through fromSrsRule. The compiled sets are
 * owned by DnsRules::ruleSets_, so the raw pointers in DnsRule::ruleSets stay valid as long as the
 * rules do. Matching walks rules_ in order and passes over rules marked skip.
 */
#include "dns_rules.h"

#include "dns_message.h"
#include "domain_matcher.h"
#include "log.h"
#include "rule_set_source.h"

#include <algorithm>
#include <map>
#include <set>

namespace nimbra::ostrel {

using json = nlohmann::ordered_json;

// One node type serves two roles: in a logical rule, children are sub-rules combined by matches,
// and in a loaded rule set, children are the set's rules, ORed by setMatches.
struct DnsRule {
    DomainMatcher domain;
    std::vector<std::uint16_t> queryTypes;
    std::vector<std::string> inbounds, outbounds;
    int ipVersion = 0;
    // These point into the sets owned by DnsRules::ruleSets_, which RuleSetLoader fills through
    // keep_.
    std::vector<const DnsRule *> ruleSets;  // each matches when any of its rules does
    bool invert = false;
    bool neverMatches = false;  // a rule-set rule whose conditions a query cannot meet

    bool logical = false;
    bool logicalAnd = false;
    std::vector<std::unique_ptr<DnsRule>> children;  // logical sub-rules, or a set's rules

    bool skip = false;
    DnsRuleAction action;

    // A logical rule starts from logicalAnd and stops at the first child that decides, so an AND
    // with no children is true and an OR with none is false. invert is applied last, even on top
    // of neverMatches, so an inverted neverMatches rule matches every query.
    bool matches(const DnsRuleInput &input) const {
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

    bool setMatches(const DnsRuleInput &input) const {
        return std::any_of(children.begin(), children.end(), [&](const auto &rule) { return rule->matches(input); });
    }

    // Each condition kind that is set must hold, and within one list any entry is enough. A rule
    // with no conditions matches every query.
    bool conditionsMatch(const DnsRuleInput &input) const {
        if (!domain.empty() && !domain.matches(input.name)) return false;
        if (!queryTypes.empty() && std::find(queryTypes.begin(), queryTypes.end(), input.type) == queryTypes.end()) return false;
        if (!ruleSets.empty() &&
            std::none_of(ruleSets.begin(), ruleSets.end(), [&](const DnsRule *set) { return set->setMatches(input); })) {
            return false;
        }
        if (!inbounds.empty() && std::find(inbounds.begin(), inbounds.end(), input.context.inbound) == inbounds.end()) return false;
        // A hijacked query has an empty outbound, so it never meets an outbound condition. "any"
        // in the list accepts every non-empty outbound.
        if (!outbounds.empty()) {
            const std::string &wanted = input.context.outbound;
            if (wanted.empty()) return false;
            if (std::find(outbounds.begin(), outbounds.end(), "any") == outbounds.end() &&
                std::find(outbounds.begin(), outbounds.end(), wanted) == outbounds.end()) {
                return false;
            }
        }
        // Other ipVersion values add no constraint.
        if (ipVersion == 4 && input.type != dns::kTypeA) return false;
        if (ipVersion == 6 && input.type != dns::kTypeAaaa) return false;
        return true;
    }
};

namespace {

// Keys that only shape the action, or tune address matching this core does not do.
const std::set<std::string> kActionKeys = {"action", "server", "disable_cache", "rewrite_ttl", "strategy", "client_subnet",
                                           "method", "no_drop", "rule_set_ip_cidr_match_source", "rule_set_ip_cidr_accept_empty"};

// Loads the route's rule sets as the DNS rules name them, each once.
class RuleSetLoader {
public:
    // Entries are indexed by tag, and emplace keeps the first entry for a repeated tag. Non-object
    // entries are ignored. The stored pointers refer into `entries`, which must outlive the
    // loader.
    RuleSetLoader(const json &entries, const singbox_config::Options &options, std::vector<std::unique_ptr<DnsRule>> &keep)
        : options_(options), keep_(keep) {
        if (!entries.is_array()) return;
        for (const json &entry : entries) {
            if (entry.is_object()) entries_.emplace(textOf(entry, "tag"), &entry);
        }
    }

    // Nothing, with the reason, when the set is unknown or of a kind not loaded here.
    const DnsRule *find(const std::string &tag, std::string &why);

private:
    const singbox_config::Options &options_;
    // The owning vector of DnsRules; each compiled set is moved here.
    std::vector<std::unique_ptr<DnsRule>> &keep_;
    std::map<std::string, const json *> entries_;
    // loaded_ and refused_ cache every outcome, so each tag is loaded at most once and later
    // references get the same pointer or the same reason.
    std::map<std::string, const DnsRule *> loaded_;
    std::map<std::string, std::string> refused_;
};

bool compileConditions(const json &rule, DnsRule &out, RuleSetLoader *sets, std::string &why, int depth);

// An integer 0..65535 is taken as is, and so is a digit string of up to five characters, e.g. "28"
// gives 28. "70000" fails the range check and falls through to the name lookup.
std::optional<std::uint16_t> queryTypeOf(const json &value) {
    if (value.is_number_integer()) {
        const auto number = value.get<long long>();
        if (number >= 0 && number <= 65535) return static_cast<std::uint16_t>(number);
        return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    const std::string text = value.get<std::string>();
    if (!text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), ::isdigit) && std::stol(text) <= 65535) {
        return static_cast<std::uint16_t>(std::stol(text));
    }
    return dns::typeFromName(text);
}

// Every key is checked; action keys are passed over, and any unhandled key fails the whole rule
// and sets why. When sets is null, as for rules inside a JSON rule set, "rule_set" reaches the
// final branch and fails.
bool compileConditions(const json &rule, DnsRule &out, RuleSetLoader *sets, std::string &why, int depth) {
    for (const auto &[key, value] : rule.items()) {
        if (kActionKeys.count(key)) continue;
        if (DomainMatcher::isDomainKey(key)) {
            if (!out.domain.add(key, value, why)) return false;
        } else if (key == "query_type") {
            // A single value is treated as a one-element list.
            for (const json &item : value.is_array() ? value : json::array({value})) {
                const auto type = queryTypeOf(item);
                if (!type) {
                    why = "query_type " + item.dump().substr(0, 20) + " is unknown";
                    return false;
                }
                out.queryTypes.push_back(*type);
            }
        } else if (key == "rule_set" && sets) {
            for (const auto &tag : textList(value)) {
                const DnsRule *set = sets->find(tag, why);
                if (!set) return false;
                out.ruleSets.push_back(set);
            }
        } else if (key == "inbound") {
            out.inbounds = textList(value);
        } else if (key == "outbound") {
            out.outbounds = textList(value);
        } else if (key == "ip_version") {
            // A non-integer ip_version leaves 0, meaning no constraint.
            out.ipVersion = value.is_number_integer() ? value.get<int>() : 0;
        } else if (key == "invert") {
            out.invert = value.is_boolean() && value.get<bool>();
        } else if (key == "type") {
            if (value != "logical" && value != "default") {
                why = "rule type " + value.dump().substr(0, 20) + " is unknown";
                return false;
            }
            // Only "logical" and "default" are accepted, and "default" leaves logical false.
            out.logical = value == "logical";
        } else if (key == "mode") {
            // Any mode other than "and" means OR.
            out.logicalAnd = value == "and";
        } else if (key == "rules") {
            // Nested rules are refused past depth 16. Children receive the same loader, so nested
            // rules may name rule sets.
            if (depth > 16 || !value.is_array()) {
                why = "logical rule too deep or without rules";
                return false;
            }
            for (const json &child : value) {
                auto compiled = std::make_unique<DnsRule>();
                if (!child.is_object() || !compileConditions(child, *compiled, sets, why, depth + 1)) return false;
                out.children.push_back(std::move(compiled));
            }
        } else {
            why = "condition \"" + key + "\" is not evaluated by this core";
            return false;
        }
    }
    return true;
}

// A binary rule set's rule as a query sees it: its domain items and query types. Ports,
// processes, networks and the like are not part of a query, so a rule needing them
// never matches; address items only ever match answers, so alone they never match.
std::unique_ptr<DnsRule> fromSrsRule(const srs::Rule &rule, int depth) {
    // Past depth 32, a logical rule keeps no children, so before invert an AND of it matches
    // everything and an OR matches nothing.
    auto out = std::make_unique<DnsRule>();
    if (rule.isLogical()) {
        const auto &logical = rule.asLogical();
        out->logical = true;
        out->logicalAnd = logical.mode == srs::LogicalMode::And;
        out->invert = logical.invert;
        if (depth < 32) {
            for (const auto &child : logical.rules) out->children.push_back(fromSrsRule(child, depth + 1));
        }
        return out;
    }
    const srs::DefaultRule &item = rule.asDefault();
    out->invert = item.invert;
    // A bad regex makes only this item never match, rather than refusing the whole set.
    try {
        out->domain.addRuleSetItems(item);
    } catch (const std::regex_error &) {
        out->neverMatches = true;
    }
    out->queryTypes = item.queryType;
    // An item that holds only ip_cidr entries and no domain conditions can never match a query.
    if (!item.hasDomainConditions() && !item.ipCidr.empty()) out->neverMatches = true;
    if (!item.network.empty() || !item.sourceIpCidr.empty() || !item.sourcePort.empty() || !item.sourcePortRange.empty() ||
        !item.port.empty() || !item.portRange.empty() || !item.processName.empty() || !item.processPath.empty() ||
        !item.processPathRegex.empty() || !item.packageName.empty() || !item.wifiSsid.empty() || !item.wifiBssid.empty() ||
        !item.networkType.empty() || item.networkIsExpensive || item.networkIsConstrained) {
        out->neverMatches = true;
    }
    return out;
}

// Checks in this order: a cached set, a cached refusal, an unknown tag, then a load. A nullopt
// source is a soft refusal that skips only the naming rule. An exception is rethrown with the tag
// and escapes the DnsRules constructor.
const DnsRule *RuleSetLoader::find(const std::string &tag, std::string &why) {
    if (const auto it = loaded_.find(tag); it != loaded_.end()) return it->second;
    if (const auto it = refused_.find(tag); it != refused_.end()) {
        why = it->second;
        return nullptr;
    }
    const auto entry = entries_.find(tag);
    if (entry == entries_.end()) {
        why = "rule set \"" + tag + "\" does not exist";
        return nullptr;
    }
    std::optional<RuleSetSource> source;
    std::string reason;
    try {
        source = loadRuleSetSource(*entry->second, options_, reason);
    } catch (const std::exception &error) {
        throw std::runtime_error("rule set \"" + tag + "\": " + error.what());
    }
    if (!source) {
        why = refused_[tag] = "rule set \"" + tag + "\": " + reason;
        return nullptr;
    }
    auto set = std::make_unique<DnsRule>();
    if (source->binary) {
        for (const auto &rule : source->binary->rules) set->children.push_back(fromSrsRule(rule, 0));
    } else {
        // A JSON rule that fails to compile becomes a neverMatches placeholder, so the other rules
        // still count and the set is not refused.
        for (const json &rule : source->rules) {
            auto compiled = std::make_unique<DnsRule>();
            std::string ignored;
            if (!rule.is_object() || !compileConditions(rule, *compiled, nullptr, ignored, 0)) {
                compiled = std::make_unique<DnsRule>();
                compiled->neverMatches = true;
            }
            set->children.push_back(std::move(compiled));
        }
    }
    // The pointer is taken before the move; moving the unique_ptr leaves the object at the same
    // address.
    const DnsRule *result = set.get();
    keep_.push_back(std::move(set));
    loaded_.emplace(tag, result);
    return result;
}

// The action of a top-level rule; false with the reason for one this core does not take.
bool compileAction(const json &rule, DnsRuleAction &out, std::string &why) {
    // The action defaults to "route". A reject returns early, so server, cache, TTL and strategy
    // stay at their defaults; method "drop" gives Drop and anything else gives Reject.
    const std::string action = textOf(rule, "action", "route");
    if (action == "route") out.kind = DnsRuleAction::Kind::Route;
    else if (action == "route-options") out.kind = DnsRuleAction::Kind::RouteOptions;
    else if (action == "reject") {
        out.kind = textOf(rule, "method") == "drop" ? DnsRuleAction::Kind::Drop : DnsRuleAction::Kind::Reject;
        return true;
    } else {
        why = "action \"" + action + "\" is not available in this core";
        return false;
    }
    out.server = textOf(rule, "server");
    out.disableCache = flagOf(rule, "disable_cache");
    if (const auto it = rule.find("rewrite_ttl"); it != rule.end() && it->is_number_integer()) {
        // Clamped into 0..0x7fffffff, so -5 becomes 0. A non-integer value leaves rewriteTtl
        // unset.
        out.rewriteTtl = static_cast<std::uint32_t>(std::clamp<long long>(it->get<long long>(), 0, 0x7fffffff));
    }
    out.strategy = textOf(rule, "strategy");
    return true;
}

}  // namespace

// Skipped rules stay in rules_, so an index from match equals the rule's position in dns.rules.
// The loader is built before the array check, so it exists even when no rules are compiled.
DnsRules::DnsRules(const json &rules, const json &ruleSets, const singbox_config::Options &options,
                   const std::function<bool(const std::string &)> &serverExists) {
    RuleSetLoader loader(ruleSets, options, ruleSets_);
    if (!rules.is_array()) return;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const json &rule = rules[i];
        auto compiled = std::make_unique<DnsRule>();
        std::string why;
        if (!rule.is_object() || !compileConditions(rule, *compiled, &loader, why, 0) || !compileAction(rule, compiled->action, why)) {
            compiled->skip = true;
        } else if (compiled->action.kind == DnsRuleAction::Kind::Route || !compiled->action.server.empty()) {
            if (!serverExists(compiled->action.server)) {
                throw std::runtime_error("dns.rules[" + std::to_string(i) + "]: server \"" + compiled->action.server + "\" does not exist");
            }
        }
        // Each skipped rule is logged once, here, with the reason that compileConditions or
        // compileAction left in why.
        if (compiled->skip) logWarn("dns: rule " + std::to_string(i) + " skipped: " + why);
        rules_.push_back(std::move(compiled));
    }
}

DnsRules::~DnsRules() = default;

// Starting at `from` lets a caller resume the search after an earlier hit. A `from` at or past
// size() returns nothing.
std::optional<std::size_t> DnsRules::match(const DnsRuleInput &input, std::size_t from) const {
    for (std::size_t i = from; i < rules_.size(); ++i) {
        if (!rules_[i]->skip && rules_[i]->matches(input)) return i;
    }
    return std::nullopt;
}

// at() throws std::out_of_range for an index at or past size().
const DnsRuleAction &DnsRules::action(std::size_t index) const { return rules_.at(index)->action; }

}  // namespace nimbra::ostrel
