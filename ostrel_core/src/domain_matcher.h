#pragma once

// The domain conditions that route and DNS rules share: exact names, suffixes,
// keywords and regular expressions, from a rule's JSON or from a binary rule set.
#include <nlohmann/json.hpp>
#include <srs/rule_set.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace nimbra::srs {
class Matcher;
}

namespace nimbra::ostrel {

// Strings of a JSON value that is one string or an array of them; other items are left out.
std::vector<std::string> textList(const nlohmann::ordered_json &value);
// A member that is a string or a boolean; the fallback when it is missing or of another type.
std::string textOf(const nlohmann::ordered_json &object, const char *key, const std::string &fallback = {});
bool flagOf(const nlohmann::ordered_json &object, const char *key);
// A host name as the domain conditions compare it: lower case, without the root dot.
std::string normalizedDomain(std::string name);
// "a.com" matches a.com and its subdomains, ".a.com" only the subdomains.
bool domainSuffixMatches(const std::string &domain, const std::string &suffix);

// Matches when any of its items does.
class DomainMatcher {
public:
    DomainMatcher();
    ~DomainMatcher();
    DomainMatcher(DomainMatcher &&) noexcept;
    DomainMatcher &operator=(DomainMatcher &&) noexcept;

    static bool isDomainKey(const std::string &key);
    // Adds the items of a "domain", "domain_suffix", "domain_keyword" or "domain_regex"
    // value; false with the reason for a pattern that is not valid ECMAScript.
    bool add(const std::string &key, const nlohmann::ordered_json &value, std::string &why);
    // The domain items of a binary rule set's rule. Throws std::regex_error.
    void addRuleSetItems(const srs::DefaultRule &rule);

    bool empty() const;
    // `domain` as normalizedDomain gives it; an empty one matches nothing.
    bool matches(const std::string &domain) const;

private:
    std::vector<std::string> names_, suffixes_, keywords_;
    std::vector<std::regex> regexes_;
    std::shared_ptr<srs::Matcher> ruleSetItems_;
};

}  // namespace nimbra::ostrel
