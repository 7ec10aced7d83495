/*
 * Checks a sing-box configuration by first collecting the tags of inbounds, outbounds, endpoints,
 * DNS servers and rule sets into one Tags record, then checking every reference against those
 * sets, so a reference may name an item listed later in its array. Every check reports the first
 * fault by throwing a private Problem carrying "place: reason". firstProblem catches it and
 * returns the text, or returns nothing when all checks pass. A member that is missing or null
 * counts as absent throughout, and an absent array reads as empty.
 */
#include "singbox_config/validate.h"

#include <charconv>
#include <set>
#include <stdexcept>
#include <system_error>

namespace nimbra::singbox_config {

using json = nlohmann::ordered_json;

namespace {

// A distinct type, so firstProblem catches only validation faults and library JSON errors, and
// lets any other exception pass.
struct Problem : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Never returns; it builds texts such as "inbounds[0]: missing type".
[[noreturn]] void fail(const std::string &where, const std::string &what) { throw Problem(where + ": " + what); }

// For example, a 100-character tag prints as its first 80 characters followed by "...", inside
// quotes.
std::string quote(const std::string &text) {
    // Tags come from outside; keep a hostile one from flooding the message.
    return "\"" + (text.size() > 80 ? text.substr(0, 80) + "..." : text) + "\"";
}

// A null value is treated as absent, so "detour": null is skipped just like a missing key.
const json *member(const json &object, const char *key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// An absent array yields a static empty array, so callers can loop without a check; the returned
// reference stays valid after the call. A present value that is not an array fails.
const json &requireArray(const json &object, const char *key, const std::string &where) {
    static const json empty = json::array();
    const json *value = member(object, key);
    if (!value) return empty;
    if (!value->is_array()) fail(where + "." + key, "must be an array");
    return *value;
}

// An absent key and an empty text both come back as "", so callers that test empty() treat the two
// alike.
std::string optionalText(const json &object, const char *key, const std::string &where) {
    const json *value = member(object, key);
    if (!value) return {};
    if (!value->is_string()) fail(where + "." + key, "must be a text");
    return value->get<std::string>();
}

// lowest is 1 for listen and server ports and 0 for port matches in rules. Non-integers such as
// "80" or 80.5 fail, as does 70000. The dumped value is cut to 40 characters.
void checkPort(const json &value, const std::string &where, int lowest) {
    if (!value.is_number_integer() || value.get<long long>() < lowest || value.get<long long>() > 65535) {
        fail(where, "invalid port " + value.dump().substr(0, 40));
    }
}

// Endpoint tags go into outbounds too, because both are referenced as outbounds.
struct Tags {
    std::set<std::string> outbounds;
    std::set<std::string> dnsServers;
    std::set<std::string> ruleSets;
    std::set<std::string> inbounds;
};

// The type is checked before the lookup, so get<std::string> is only reached for texts.
void requireTag(const std::set<std::string> &known, const json &value, const std::string &where, const char *kind) {
    if (!value.is_string()) fail(where, std::string(kind) + " reference must be a text");
    if (!known.count(value.get<std::string>())) fail(where, std::string(kind) + " " + quote(value.get<std::string>()) + " does not exist");
}

// Text or list of texts, each naming a known tag.
void requireTags(const std::set<std::string> &known, const json &value, const std::string &where, const char *kind) {
    // Each element gets its own place, such as "route.rules[2].rule_set[1]"; an empty array
    // passes.
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) requireTag(known, value[i], where + "[" + std::to_string(i) + "]", kind);
    } else {
        requireTag(known, value, where, kind);
    }
}

// "domain_resolver" is a server tag or an object carrying one in "server".
void checkResolver(const Tags &tags, const json &value, const std::string &where) {
    // The object form with no "server" passes.
    if (value.is_object()) {
        if (const json *server = member(value, "server")) requireTag(tags.dnsServers, *server, where + ".server", "DNS server");
        return;
    }
    requireTag(tags.dnsServers, value, where, "DNS server");
}

// tagRequired is true for DNS servers and rule sets. It is false for inbounds, outbounds and
// endpoints, whose untagged items are skipped and so can never be referenced. Items must be
// objects, which later member() calls on them rely on.
void collectTags(const json &list, const std::string &where, std::set<std::string> &into, bool tagRequired) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string place = where + "[" + std::to_string(i) + "]";
        const json &item = list[i];
        if (!item.is_object()) fail(place, "must be an object");
        const std::string tag = optionalText(item, "tag", place);
        if (tag.empty()) {
            if (tagRequired) fail(place, "missing tag");
            continue;
        }
        // outbounds and endpoints share one set, so an endpoint reusing an outbound's tag fails
        // here, with the place naming the endpoint.
        if (!into.insert(tag).second) fail(place, "duplicate tag " + quote(tag));
    }
}

// Inbound tags are collected before the per-item checks, but only rules read them.
void checkInbounds(const json &config, Tags &tags) {
    const json &inbounds = requireArray(config, "inbounds", "config");
    collectTags(inbounds, "inbounds", tags.inbounds, false);
    for (std::size_t i = 0; i < inbounds.size(); ++i) {
        const std::string place = "inbounds[" + std::to_string(i) + "]";
        if (optionalText(inbounds[i], "type", place).empty()) fail(place, "missing type");
        if (const json *port = member(inbounds[i], "listen_port")) checkPort(*port, place + ".listen_port", 1);
        // The result is discarded; the call only makes a present "listen" fail when it is not a
        // text.
        optionalText(inbounds[i], "listen", place);
    }
}

// Runs after all outbound, endpoint and DNS server tags are known, so a detour or domain_resolver
// may point forward.
void checkOutbounds(const json &config, const Tags &tags) {
    const json &outbounds = requireArray(config, "outbounds", "config");
    for (std::size_t i = 0; i < outbounds.size(); ++i) {
        const std::string place = "outbounds[" + std::to_string(i) + "]";
        const json &outbound = outbounds[i];
        const std::string type = optionalText(outbound, "type", place);
        if (type.empty()) fail(place, "missing type");
        if (const json *port = member(outbound, "server_port")) checkPort(*port, place + ".server_port", 1);
        if (const json *detour = member(outbound, "detour")) requireTag(tags.outbounds, *detour, place + ".detour", "outbound");
        if (const json *resolver = member(outbound, "domain_resolver")) checkResolver(tags, *resolver, place + ".domain_resolver");
        // A selector or urltest group must list members; an absent "outbounds" reads as empty and
        // fails on the next line.
        if (type == "selector" || type == "urltest") {
            const json &members = requireArray(outbound, "outbounds", place);
            if (members.empty()) fail(place + ".outbounds", "must not be empty");
            requireTags(tags.outbounds, members, place + ".outbounds", "outbound");
            if (const json *fallback = member(outbound, "default")) {
                requireTag(tags.outbounds, *fallback, place + ".default", "outbound");
                bool listed = false;
                // Entries are compared as JSON values. requireTag above has already proven
                // fallback a text, so the get<std::string> in the message cannot throw.
                for (const json &entry : members) listed = listed || entry == *fallback;
                if (!listed) fail(place + ".default", quote(fallback->get<std::string>()) + " is not one of its outbounds");
            }
        }
    }
}

// A missing type counts as "local". Local sets need a path and, when checkFiles is on, a regular
// file at the resolved path. Remote sets need a url. For inline sets, only the shape of "rules" is
// checked.
void checkRuleSets(const json &route, Tags &tags, const Options &options) {
    const json &ruleSets = requireArray(route, "rule_set", "route");
    collectTags(ruleSets, "route.rule_set", tags.ruleSets, true);
    for (std::size_t i = 0; i < ruleSets.size(); ++i) {
        const std::string place = "route.rule_set[" + std::to_string(i) + "]";
        const json &set = ruleSets[i];
        const std::string type = optionalText(set, "type", place);
        const std::string format = optionalText(set, "format", place);
        if (!format.empty() && format != "binary" && format != "source") fail(place + ".format", "unknown format " + quote(format));
        if (type == "local" || type.empty()) {
            const std::string path = optionalText(set, "path", place);
            if (path.empty()) fail(place, "local rule set without path");
            if (options.checkFiles) {
                std::error_code error;
                // The error_code overload makes an unreadable path report as missing instead of
                // throwing. A directory also fails, because it is not a regular file.
                if (!std::filesystem::is_regular_file(resolvePath(path, options), error)) {
                    fail(place + ".path", "file " + quote(path) + " does not exist");
                }
            }
        } else if (type == "remote") {
            if (optionalText(set, "url", place).empty()) fail(place, "remote rule set without url");
            if (const json *detour = member(set, "download_detour")) requireTag(tags.outbounds, *detour, place + ".download_detour", "outbound");
        } else if (type == "inline") {
            requireArray(set, "rules", place);
        } else {
            fail(place + ".type", "unknown rule-set type " + quote(type));
        }
    }
}

// Port matches in rules accept 0, unlike listen and server ports.
void checkPortList(const json &value, const std::string &where) {
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) checkPort(value[i], where + "[" + std::to_string(i) + "]", 0);
    } else {
        checkPort(value, where, 0);
    }
}

// A route or DNS rule, logical ones with their sub-rules; depth is bounded so a deeply
// nested hostile text cannot exhaust the stack.
void checkRule(const json &rule, const std::string &place, const Tags &tags, bool dns, int depth) {
    if (!rule.is_object()) fail(place, "must be an object");
    if (depth > 16) fail(place, "logical rules nested too deeply");
    // Rule-set, port and inbound references are checked at every level, including inside logical
    // sub-rules.
    if (const json *sets = member(rule, "rule_set")) requireTags(tags.ruleSets, *sets, place + ".rule_set", "rule set");
    if (const json *port = member(rule, "port")) checkPortList(*port, place + ".port");
    if (const json *inbound = member(rule, "inbound")) requireTags(tags.inbounds, *inbound, place + ".inbound", "inbound");
    if (optionalText(rule, "type", place) == "logical") {
        const json &rules = requireArray(rule, "rules", place);
        if (rules.empty()) fail(place + ".rules", "must not be empty");
        for (std::size_t i = 0; i < rules.size(); ++i) {
            // Sub-rules of a logical rule match only; the action is the parent's.
            checkRule(rules[i], place + ".rules[" + std::to_string(i) + "]", tags, dns, depth + 1);
        }
    }
    std::string action = optionalText(rule, "action", place);
    // Only a top-level rule defaults to "route". A sub-rule with no action keeps "", and every
    // action branch below lets "" pass.
    if (action.empty() && depth == 0) action = "route";
    // A DNS "route" needs a server, while "route-options" may omit it. "reject" and "predefined"
    // need nothing, and any other named action fails.
    if (dns) {
        if (action == "route" || action == "route-options") {
            if (const json *server = member(rule, "server")) requireTag(tags.dnsServers, *server, place + ".server", "DNS server");
            else if (action == "route") fail(place, "DNS rule without server");
        } else if (!action.empty() && action != "reject" && action != "predefined") {
            fail(place + ".action", "unknown DNS rule action " + quote(action));
        }
        return;
    }
    // For example, {"rule_set":"x"} at top level becomes a route rule and fails for lacking
    // "outbound". fail throws, so the dereference below only runs with a non-null outbound.
    if (action == "route") {
        const json *outbound = member(rule, "outbound");
        if (!outbound) fail(place, "route rule without outbound");
        requireTag(tags.outbounds, *outbound, place + ".outbound", "outbound");
    } else if (action == "resolve") {
        if (const json *server = member(rule, "server")) requireTag(tags.dnsServers, *server, place + ".server", "DNS server");
    } else if (!action.empty() && action != "reject" && action != "sniff" && action != "hijack-dns" &&
               action != "route-options" && action != "bypass") {
        fail(place + ".action", "unknown rule action " + quote(action));
    }
}

// All server tags are collected before the per-server loop, so address_resolver and
// domain_resolver may name any server in the list.
void checkDns(const json &config, Tags &tags) {
    const json *dns = member(config, "dns");
    if (!dns) return;
    if (!dns->is_object()) fail("dns", "must be an object");
    const json &servers = requireArray(*dns, "servers", "dns");
    collectTags(servers, "dns.servers", tags.dnsServers, true);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const std::string place = "dns.servers[" + std::to_string(i) + "]";
        if (const json *detour = member(servers[i], "detour")) requireTag(tags.outbounds, *detour, place + ".detour", "outbound");
        if (const json *resolver = member(servers[i], "address_resolver")) requireTag(tags.dnsServers, *resolver, place + ".address_resolver", "DNS server");
        if (const json *resolver = member(servers[i], "domain_resolver")) checkResolver(tags, *resolver, place + ".domain_resolver");
        if (const json *port = member(servers[i], "server_port")) checkPort(*port, place + ".server_port", 1);
    }
}

// Runs after checkDns has rejected a non-object "dns", and after rule-set tags exist.
void checkDnsRules(const json &config, const Tags &tags) {
    const json *dns = member(config, "dns");
    if (!dns) return;
    const json &rules = requireArray(*dns, "rules", "dns");
    for (std::size_t i = 0; i < rules.size(); ++i) checkRule(rules[i], "dns.rules[" + std::to_string(i) + "]", tags, true, 0);
    if (const json *final = member(*dns, "final")) requireTag(tags.dnsServers, *final, "dns.final", "DNS server");
}

// firstProblem has already rejected a non-object "route" before rule sets were read.
void checkRoute(const json &config, const Tags &tags) {
    const json *route = member(config, "route");
    if (!route) return;
    const json &rules = requireArray(*route, "rules", "route");
    for (std::size_t i = 0; i < rules.size(); ++i) checkRule(rules[i], "route.rules[" + std::to_string(i) + "]", tags, false, 0);
    if (const json *final = member(*route, "final")) requireTag(tags.outbounds, *final, "route.final", "outbound");
    if (const json *resolver = member(*route, "default_domain_resolver")) checkResolver(tags, *resolver, "route.default_domain_resolver");
}

void checkController(const json &config) {
    const json *experimental = member(config, "experimental");
    if (!experimental) return;
    if (!experimental->is_object()) fail("experimental", "must be an object");
    const json *clash = member(*experimental, "clash_api");
    if (!clash) return;
    if (!clash->is_object()) fail("experimental.clash_api", "must be an object");
    const std::string controller = optionalText(*clash, "external_controller", "experimental.clash_api");
    if (controller.empty()) return;
    const std::size_t colon = controller.rfind(':');
    const std::string digits = colon == std::string::npos ? std::string() : controller.substr(colon + 1);
    int port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
        fail("experimental.clash_api.external_controller", "invalid address " + quote(controller));
    }
}

}  // namespace

// A relative path stays relative when baseDirectory is empty.
std::filesystem::path resolvePath(const std::string &path, const Options &options) {
    // UTF-8, also on Windows, where a narrow string would be read in the ANSI code page.
    const std::filesystem::path given(std::u8string(path.begin(), path.end()));
    // An absolute path is returned unchanged; otherwise it is joined to baseDirectory.
    return given.is_absolute() || options.baseDirectory.empty() ? given : options.baseDirectory / given;
}

// The order matters. Outbound and endpoint tags must exist before DNS servers check their detours
// and rule sets check download_detour. DNS server tags must exist before outbounds check
// domain_resolver, and rule-set tags must exist before any rule is checked.
std::optional<std::string> firstProblem(const json &config, const Options &options) {
    try {
        if (!config.is_object()) fail("config", "must be a JSON object");
        Tags tags;
        checkInbounds(config, tags);
        collectTags(requireArray(config, "outbounds", "config"), "outbounds", tags.outbounds, false);
        collectTags(requireArray(config, "endpoints", "config"), "endpoints", tags.outbounds, false);
        checkDns(config, tags);
        if (const json *route = member(config, "route")) {
            if (!route->is_object()) fail("route", "must be an object");
            checkRuleSets(*route, tags, options);
        }
        checkOutbounds(config, tags);
        checkDnsRules(config, tags);
        checkRoute(config, tags);
        checkController(config);
        if (const json *log = member(config, "log"); log && !log->is_object()) fail("log", "must be an object");
        return std::nullopt;
    } catch (const Problem &problem) {
        return problem.what();
    } catch (const nlohmann::json::exception &error) {
        return std::string("config: ") + error.what();
    }
}

}  // namespace nimbra::singbox_config
