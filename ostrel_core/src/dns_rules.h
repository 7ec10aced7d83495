#pragma once

// The rules of the DNS section: which server answers which query.
#include <nlohmann/json.hpp>
#include <singbox_config/validate.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::ostrel {

// Where a query comes from.
struct DnsQueryContext {
    std::string inbound;  // the inbound a hijacked query arrived on
    // For a lookup of an outbound's own server: that outbound's tag. "outbound" rules
    // match it; "any" matches every such lookup and no hijacked query.
    std::string outbound;
};

// What the rules see of one query.
struct DnsRuleInput {
    std::string name;  // as dns::Question gives it: lower case, no root dot
    std::uint16_t type = 0;
    DnsQueryContext context;
};

struct DnsRuleAction {
    enum class Kind { Route, RouteOptions, Reject, Drop } kind = Kind::Route;
    std::string server;
    bool disableCache = false;
    std::optional<std::uint32_t> rewriteTtl;
    std::string strategy;
};

struct DnsRule;

class DnsRules {
public:
    // Compiles dns.rules, loading the route's rule sets they name (`ruleSets` is
    // route.rule_set). A rule with conditions or an action this core cannot evaluate is
    // logged once here and skipped. Throws std::runtime_error for a rule naming a server
    // for which `serverExists` is false, or a rule set that cannot be read.
    DnsRules(const nlohmann::ordered_json &rules, const nlohmann::ordered_json &ruleSets, const singbox_config::Options &options,
             const std::function<bool(const std::string &)> &serverExists);
    ~DnsRules();

    // The index of the first rule from `from` on that matches.
    std::optional<std::size_t> match(const DnsRuleInput &input, std::size_t from) const;
    const DnsRuleAction &action(std::size_t index) const;
    std::size_t size() const { return rules_.size(); }

private:
    std::vector<std::unique_ptr<DnsRule>> rules_;
    std::vector<std::unique_ptr<DnsRule>> ruleSets_;  // kept alive for the rules
};

}  // namespace nimbra::ostrel
