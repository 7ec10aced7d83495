/*
 * Holds helpers that read rule JSON and compare host names, and a DomainMatcher that tests one
 * normalized name against its lists. Items come from JSON keys or from one binary rule set's rule,
 * and all except regexes are lowered when added. matches tries exact names, suffixes, keywords,
 * regexes and then the rule set, and stops at the first hit.
 */
#include "domain_matcher.h"

#include <srs/matcher.h>

#include <algorithm>
#include <cctype>

namespace nimbra::ostrel {

std::vector<std::string> textList(const nlohmann::ordered_json &value) {
    std::vector<std::string> out;
    if (value.is_string()) out.push_back(value.get<std::string>());
    else if (value.is_array()) {
        for (const auto &item : value) {
            if (item.is_string()) out.push_back(item.get<std::string>());
        }
    }
    return out;
}

std::string textOf(const nlohmann::ordered_json &object, const char *key, const std::string &fallback) {
    const auto it = object.find(key);
    // Only a string member is returned; a boolean or any other type gives the fallback.
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flagOf(const nlohmann::ordered_json &object, const char *key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string normalizedDomain(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // "example.com." names the same host as "example.com".
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

bool domainSuffixMatches(const std::string &domain, const std::string &suffix) {
    if (suffix.empty()) return false;
    // A leading dot needs at least one more character in front of it: ".a.com" matches "b.a.com"
    // but not "a.com".
    if (suffix.front() == '.') return domain.size() > suffix.size() && domain.ends_with(suffix);
    // Without a dot, the suffix must start at a label boundary: "a.com" matches "a.com" and
    // "b.a.com" but not "ba.com".
    return domain == suffix || (domain.size() > suffix.size() && domain.ends_with(suffix) &&
                                domain[domain.size() - suffix.size() - 1] == '.');
}

DomainMatcher::DomainMatcher() = default;
DomainMatcher::~DomainMatcher() = default;
DomainMatcher::DomainMatcher(DomainMatcher &&) noexcept = default;
DomainMatcher &DomainMatcher::operator=(DomainMatcher &&) noexcept = default;

bool DomainMatcher::isDomainKey(const std::string &key) {
    return key == "domain" || key == "domain_suffix" || key == "domain_keyword" || key == "domain_regex";
}

bool DomainMatcher::add(const std::string &key, const nlohmann::ordered_json &value, std::string &why) {
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return text;
    };
    // Entries are lowered here but not otherwise normalized, so a trailing root dot stays.
    if (key == "domain") for (auto &d : textList(value)) names_.push_back(lower(d));
    else if (key == "domain_suffix") for (auto &d : textList(value)) suffixes_.push_back(lower(d));
    else if (key == "domain_keyword") for (auto &d : textList(value)) keywords_.push_back(lower(d));
    else if (key == "domain_regex") {
        for (auto &pattern : textList(value)) {
            try {
                regexes_.emplace_back(pattern, std::regex::ECMAScript | std::regex::optimize);
            } catch (const std::regex_error &) {
                why = "domain_regex \"" + pattern.substr(0, 60) + "\" is not a valid pattern";
                // Patterns that came before the invalid one in the same value stay added.
                return false;
            }
        }
    }
    // A key that is none of the four adds nothing and still succeeds.
    return true;
}

void DomainMatcher::addRuleSetItems(const srs::DefaultRule &rule) {
    if (!rule.hasDomainConditions()) return;
    srs::DefaultRule domainsOnly;
    domainsOnly.domain = rule.domain;
    domainsOnly.domainSuffix = rule.domainSuffix;
    domainsOnly.domainKeyword = rule.domainKeyword;
    domainsOnly.domainRegex = rule.domainRegex;
    // Only the four domain lists are copied, so the rule's other conditions play no part; a later
    // call replaces the earlier rule set.
    ruleSetItems_ = std::make_shared<srs::Matcher>(srs::RuleSet{srs::kVersion1, {srs::Rule(domainsOnly)}});
}

bool DomainMatcher::empty() const {
    return names_.empty() && suffixes_.empty() && keywords_.empty() && regexes_.empty() && !ruleSetItems_;
}

bool DomainMatcher::matches(const std::string &domain) const {
    if (domain.empty()) return false;
    for (const auto &name : names_) {
        if (domain == name) return true;
    }
    for (const auto &suffix : suffixes_) {
        if (domainSuffixMatches(domain, suffix)) return true;
    }
    for (const auto &keyword : keywords_) {
        if (domain.find(keyword) != std::string::npos) return true;
    }
    for (const auto &regex : regexes_) {
        // regex_search matches anywhere in the name unless the pattern is anchored, and case
        // counts, because regexes were not lowered.
        if (std::regex_search(domain, regex)) return true;
    }
    return ruleSetItems_ && ruleSetItems_->matches(domain);
}

}  // namespace nimbra::ostrel
