/*
 * Decides whether a host name matches a rule set, looking only at domain conditions. The
 * constructor compiles each rule into a Node tree: a default rule becomes hash sets of lower-cased
 * names and suffixes plus keyword and regex lists, and a logical rule keeps its mode, invert flag
 * and compiled children. matches lower-cases the host, strips one trailing dot and reports whether
 * any top-level node matches. A default rule with other kinds of conditions, or with no domain
 * conditions, evaluates false before invert is applied.
 */
#include "srs/matcher.h"

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <unordered_set>

namespace nimbra::srs {
namespace {

// A transparent hash together with std::equal_to<> lets contains() take a string_view without
// building a std::string for each lookup.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    // Only ASCII A–Z is lowered, and other bytes are left unchanged, so non-ASCII names compare
    // byte for byte.
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    return out;
}

struct Node {
    bool logical = false;
    bool invert = false;
    LogicalMode mode = LogicalMode::Or;
    std::vector<Node> children;

    // A default rule: false when something besides the host decides it.
    bool decidable = true;
    NameSet exact;
    NameSet suffixes;     // "a.com": a.com and *.a.com
    NameSet dotSuffixes;  // ".a.com": *.a.com, stored with the dot
    std::vector<std::string> keywords;
    std::vector<std::regex> regexes;

    // The whole host is checked first, then each dot. For "x.a.com", the dot at 1 tests "a.com"
    // against suffixes and ".a.com" against dotSuffixes. A host of exactly "a.com" never hits the
    // dot suffix ".a.com".
    bool matchDomain(std::string_view host) const {
        if (exact.contains(host) || suffixes.contains(host)) return true;
        for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
            if (suffixes.contains(host.substr(dot + 1)) || dotSuffixes.contains(host.substr(dot))) return true;
        }
        for (const auto &keyword : keywords) {
            if (host.find(keyword) != std::string_view::npos) return true;
        }
        for (const auto &regex : regexes) {
            // regex_search matches anywhere in the host. Patterns are not lower-cased, but the
            // host is.
            if (std::regex_search(host.begin(), host.end(), regex)) return true;
        }
        return false;
    }

    bool match(std::string_view host) const {
        bool result;
        if (!logical) {
            // A rule that cannot be decided is false here, so if it is inverted it matches every
            // host.
            result = decidable && matchDomain(host);
        } else if (mode == LogicalMode::And) {
            // AND with no children is false, unlike std::all_of's true on an empty range; OR with
            // no children is false as well.
            result = !children.empty() &&
                     std::all_of(children.begin(), children.end(), [&](const Node &n) { return n.match(host); });
        } else {
            result = std::any_of(children.begin(), children.end(), [&](const Node &n) { return n.match(host); });
        }
        // Comparing with != flips the result exactly when invert is set.
        return result != invert;
    }
};

Node compile(const Rule &rule) {
    Node node;
    if (rule.isLogical()) {
        const auto &logical = rule.asLogical();
        node.logical = true;
        node.invert = logical.invert;
        node.mode = logical.mode;
        for (const auto &sub : logical.rules) node.children.push_back(compile(sub));
        return node;
    }
    const auto &r = rule.asDefault();
    node.invert = r.invert;
    // The rule is decidable only when it has some domain condition and nothing that needs more
    // than the host name.
    node.decidable = r.hasDomainConditions() && !r.hasOtherConditions();
    for (const auto &d : r.domain) node.exact.insert(lowerAscii(d));
    for (const auto &s : r.domainSuffix) {
        if (s.empty()) continue;
        (s.front() == '.' ? node.dotSuffixes : node.suffixes).insert(lowerAscii(s));
    }
    for (const auto &k : r.domainKeyword) node.keywords.push_back(lowerAscii(k));
    // Patterns are compiled here, so a bad pattern throws std::regex_error out of the Matcher
    // constructor.
    for (const auto &pattern : r.domainRegex) node.regexes.emplace_back(pattern, std::regex::ECMAScript | std::regex::optimize);
    return node;
}

}  // namespace

struct Matcher::Impl {
    std::vector<Node> rules;
};

Matcher::Matcher(const RuleSet &ruleSet) {
    // Impl is filled completely before it is stored, so a throw during compile leaves impl_ unset.
    auto impl = std::make_shared<Impl>();
    for (const auto &rule : ruleSet.rules) impl->rules.push_back(compile(rule));
    impl_ = std::move(impl);
}

Matcher::~Matcher() = default;

bool Matcher::matches(std::string_view host) const {
    if (!impl_) return false;  // moved from
    std::string name = lowerAscii(host);
    // For example, "A.Com." becomes "a.com"; only one trailing dot is removed.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    return std::any_of(impl_->rules.begin(), impl_->rules.end(), [&](const Node &n) { return n.match(name); });
}

bool matches(const RuleSet &ruleSet, std::string_view host) {
    // This compiles the whole set on every call; repeated queries should reuse one Matcher.
    return Matcher(ruleSet).matches(host);
}

}  // namespace nimbra::srs
