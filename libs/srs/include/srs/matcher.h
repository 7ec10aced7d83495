#pragma once

#include "srs/rule_set.h"

#include <memory>
#include <string_view>

namespace nimbra::srs {

// Answers "does this host name fall under the rule set?" with the rule set's domain
// items compiled once (hash sets for names and suffixes, precompiled regexes).
//
// The host is compared case-insensitively and without a trailing dot; an empty host
// matches nothing. A rule set matches
// when any of its rules does. A default rule matches when one of its domain items does;
// a rule that also depends on ports, addresses, processes and the like cannot be decided
// from a host name and counts as not matching (before its invert flag is applied).
// Logical rules combine their sub-rules with and/or, then apply their own invert flag.
class Matcher {
public:
    // Throws std::regex_error when a domain regex is not valid ECMAScript.
    explicit Matcher(const RuleSet &ruleSet);
    ~Matcher();
    Matcher(const Matcher &) = default;
    Matcher &operator=(const Matcher &) = default;
    Matcher(Matcher &&) noexcept = default;
    Matcher &operator=(Matcher &&) noexcept = default;

    bool matches(std::string_view host) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

// One-off convenience; build a Matcher to match many hosts.
bool matches(const RuleSet &ruleSet, std::string_view host);

}  // namespace nimbra::srs
