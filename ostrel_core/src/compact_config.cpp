/*
 * expandCompact turns the client's compact JSON into a full sing-box configuration in one pass.
 * Share links become outbounds with unique tags. The selector, direct and block outbounds are
 * built around them. Route lists and named rule sets become route rules in a fixed order. DNS
 * servers and rules come from the same lists. A TUN inbound, optionally a loopback mixed inbound,
 * logging and the Clash API complete it. The anonymous helpers only read and type-check keys or
 * turn one list into rules; every failure they raise is a std::runtime_error naming the key.
 */
#include "compact_config.h"

#include "log.h"
#include "utf8_path.h"

#include <sharelink/sharelink.h>

#include <asio/ip/address.hpp>

#include <map>
#include <set>
#include <stdexcept>

namespace nimbra::ostrel {

using json = nlohmann::ordered_json;

namespace {

// A missing key and an explicit null both give the fallback; any non-text value throws rather than
// being converted.
std::string textOr(const json &object, const char *key, std::string fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" must be a text");
    return it->get<std::string>();
}

// Missing or null is an error only when required, otherwise an empty list; one non-text item
// rejects the whole array.
std::vector<std::string> textArray(const json &object, const char *key, bool required) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required) throw std::runtime_error(std::string("\"") + key + "\" is missing");
        return {};
    }
    if (!it->is_array()) throw std::runtime_error(std::string("\"") + key + "\" must be an array");
    std::vector<std::string> out;
    for (const json &item : *it) {
        if (!item.is_string()) throw std::runtime_error(std::string("\"") + key + "\" must hold texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Only the part before the first slash is parsed as an IPv4 or IPv6 address; anything that fails
// to parse counts as a name.
bool isAddressOrRange(const std::string &text) {
    asio::error_code error;
    asio::ip::make_address(text.substr(0, text.find('/')), error);
    return !error;
}

// Entries of a route list: names become suffix rules, addresses and ranges IP rules.
void addListRules(json &rules, const std::vector<std::string> &entries, const json &action) {
    // Names and addresses go into separate rules, the suffix rule first. An empty list adds no
    // rule, and empty entries are dropped.
    json domains = json::array();
    json ranges = json::array();
    for (const std::string &entry : entries) {
        if (entry.empty()) continue;
        (isAddressOrRange(entry) ? ranges : domains).push_back(entry);
    }
    if (!domains.empty()) {
        json rule = {{"domain_suffix", domains}};
        rule.update(action);
        rules.push_back(rule);
    }
    if (!ranges.empty()) {
        json rule = {{"ip_cidr", ranges}};
        rule.update(action);
        rules.push_back(rule);
    }
}

}  // namespace

json expandCompact(const json &compact, const std::filesystem::path &baseDirectory) {
    if (!compact.is_object()) throw std::runtime_error("compact configuration must be a JSON object");
    const auto routesIt = compact.find("routes");
    if (routesIt == compact.end() || !routesIt->is_object()) throw std::runtime_error("\"routes\" must be an object");
    const json &routes = *routesIt;
    // Absent route lists are empty. Entries listed under "mainSelector" are sent through the
    // selector.
    const std::vector<std::string> direct = textArray(routes, "direct", false);
    const std::vector<std::string> block = textArray(routes, "block", false);
    const std::vector<std::string> proxied = textArray(routes, "mainSelector", false);

    json outbounds = json::array();
    json memberTags = json::array();
    // The three fixed tags are reserved up front, so a link whose tag is "direct" is renamed
    // "direct (2)" instead of shadowing the built-in outbound.
    std::set<std::string> used = {"mainSelector", "direct", "block"};
    for (const std::string &link : textArray(compact, "outboundsLinks", true)) {
        json outbound;
        try {
            // A link that fails to convert is skipped with a warning, its text masked. Only a run
            // with no usable link at all fails.
            outbound = sharelink::toOutbound(link);
        } catch (const std::exception &error) {
            logWarn("config: link skipped: " + maskLink(link) + ": " + error.what());
            continue;
        }
        // Numbering always restarts from the link's own tag. A third "Tokyo" tries "Tokyo (2)",
        // finds it taken, and gets "Tokyo (3)".
        std::string tag = outbound.value("tag", std::string());
        // Two servers may share a name; the later one gets a number so both stay usable.
        for (int n = 2; used.count(tag); ++n) tag = outbound.value("tag", std::string()) + " (" + std::to_string(n) + ")";
        used.insert(tag);
        outbound["tag"] = tag;
        memberTags.push_back(tag);
        outbounds.push_back(std::move(outbound));
    }
    // Checked before the selector is built, since the selector's default is memberTags[0].
    if (memberTags.empty()) throw std::runtime_error("no usable outbound link in \"outboundsLinks\"");

    json all = json::array();
    // The selector comes first, then the links in input order, then direct and block.
    all.push_back({{"type", "selector"}, {"tag", "mainSelector"}, {"outbounds", memberTags}, {"default", memberTags[0]}});
    for (json &outbound : outbounds) all.push_back(std::move(outbound));
    all.push_back({{"type", "direct"}, {"tag", "direct"}});
    all.push_back({{"type", "block"}, {"tag", "block"}});

    // Named rule sets: the key is where matching traffic goes, each name a .srs file in
    // the rule-set directory (or its "rulessite" folder).
    const std::filesystem::path ruleSetDir = baseDirectory / pathFromUtf8(textOr(compact, "ruleSetPath", "srs"));
    json ruleSetEntries = json::array();
    std::map<std::string, json> ruleSetTagsByTarget;
    // Rule sets are optional: a missing or null key simply adds none.
    if (const auto it = compact.find("ruleSets"); it != compact.end() && !it->is_null()) {
        if (!it->is_object()) throw std::runtime_error("\"ruleSets\" must be an object");
        std::set<std::string> added;
        for (const auto &[target, names] : it->items()) {
            // A target must be a reserved tag or a link's final, deduplicated tag. So a rule set
            // keyed by a server's tag routes straight to that server.
            if (!used.count(target)) {
                logWarn("config: rule sets for unknown outbound \"" + target + "\" skipped");
                continue;
            }
            // The target's value is read again by key, so a non-array value throws here.
            for (const std::string &name : textArray(*it, target.c_str(), false)) {
                std::filesystem::path file = ruleSetDir / pathFromUtf8(name + ".srs");
                std::error_code error;
                // The "rulessite" folder is tried only when the name is not a regular file
                // directly in the rule-set directory.
                if (!std::filesystem::is_regular_file(file, error)) file = ruleSetDir / "rulessite" / pathFromUtf8(name + ".srs");
                // Names that are empty or contain a slash or ".." are refused, keeping the
                // resolved file inside the rule-set directory.
                if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
                    !std::filesystem::is_regular_file(file, error)) {
                    logWarn("config: rule set \"" + name + "\" not found in " + utf8Of(ruleSetDir) + "; skipped");
                    continue;
                }
                // A name listed under two targets gets one rule_set entry but still appears in
                // both targets' rules.
                if (added.insert(name).second) {
                    ruleSetEntries.push_back({{"type", "local"}, {"tag", name}, {"format", "binary"}, {"path", utf8Of(file)}});
                }
                // A name whose file was not found never reaches this point, so a target with only
                // missing names gets no rule.
                ruleSetTagsByTarget[target].push_back(name);
            }
        }
    }

    const json reject = {{"action", "reject"}};
    const json toDirect = {{"outbound", "direct"}};
    const json toProxy = {{"outbound", "mainSelector"}};
    // DNS that programs send into the TUN, to any address, is answered from the DNS
    // section below, so names resolve through the selected server.
    json rules = json::array({{{"action", "sniff"}},
                              {{"protocol", "dns"}, {"action", "hijack-dns"}},
                              {{"port", 53}, {"action", "hijack-dns"}}});
    // Block comes before direct and proxied. Route rules match in order, so an entry on both the
    // block and direct lists is rejected.
    addListRules(rules, block, reject);
    addListRules(rules, direct, toDirect);
    addListRules(rules, proxied, toProxy);
    // std::map iterates targets in name order, not in the order they appear in the input.
    for (const auto &[target, tags] : ruleSetTagsByTarget) {
        json rule = {{"rule_set", tags}};
        // Block becomes a reject action rather than a route to the block outbound, like the block
        // list.
        rule.update(target == "block" ? reject : json{{"outbound", target}});
        rules.push_back(rule);
    }
    // Private addresses go direct only after every list and rule set, so an explicit list entry
    // can still override this.
    rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
    // Any other routingMode, or none, sends unmatched traffic and unmatched DNS through the
    // selector and the remote resolver.
    const bool allDirect = textOr(compact, "routingMode", "") == "allDirectSelectedVpn";

    json route = {{"rules", rules}, {"final", allDirect ? "direct" : "mainSelector"}};
    if (!ruleSetEntries.empty()) route["rule_set"] = ruleSetEntries;

    json servers = json::array();
    // An empty text falls back the same way as a missing key, through the checks below.
    const std::string remoteDns = textOr(compact, "remoteDns", "1.1.1.1");
    const std::string directDns = textOr(compact, "directDns", "local");
    // A resolver given by name is found through the direct one, never through itself.
    servers.push_back({{"tag", "dns-remote"}, {"address", remoteDns.empty() ? "1.1.1.1" : remoteDns},
                       {"address_resolver", "dns-direct"}, {"detour", "mainSelector"}});
    servers.push_back({{"tag", "dns-direct"}, {"address", directDns.empty() ? "local" : directDns}, {"detour", "direct"}});
    servers.push_back({{"tag", "dns-block"}, {"address", "rcode://success"}});
    // The proxy servers' own names resolve outside the tunnel, or reaching them would need them.
    json dnsRules = json::array({{{"outbound", "any"}, {"server", "dns-direct"}}});
    json blockedNames = json::array();
    // Only names get DNS rules; addresses and ranges in the lists affect routing alone.
    for (const std::string &entry : block) {
        if (!entry.empty() && !isAddressOrRange(entry)) blockedNames.push_back(entry);
    }
    // A blocked name is answered by the success-code server, so lookups succeed without a usable
    // address.
    if (!blockedNames.empty()) dnsRules.push_back({{"domain_suffix", blockedNames}, {"server", "dns-block"}});
    json directNames = json::array();
    for (const std::string &entry : direct) {
        if (!entry.empty() && !isAddressOrRange(entry)) directNames.push_back(entry);
    }
    if (!directNames.empty()) dnsRules.push_back({{"domain_suffix", directNames}, {"server", "dns-direct"}});
    json dns = {{"servers", servers}, {"rules", dnsRules}, {"final", allDirect ? "dns-direct" : "dns-remote"}};

    json inbounds = json::array();
    // The compact form is the TUN form: the whole machine routed through the device, the
    // local networks kept off it (the client's default, which this form does not carry).
    inbounds.push_back({{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "nimbra-tun"},
                        {"address", json::array({"172.19.0.1/30"})}, {"mtu", 1400}, {"auto_route", true},
                        {"strict_route", true},
                        {"inet4_route_exclude_address", json::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                                     "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32"})},
                        {"stack", textOr(compact, "tunImplementation", "gvisor")}});
    // Not part of the client's form: lets the compact form be used without a TUN device.
    if (const auto it = compact.find("mixedPort"); it != compact.end() && it->is_number_integer()) {
        // Added only for an integer value, listening on loopback alone.
        inbounds.push_back({{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", it->get<long long>()}});
    }

    // Log level and file name default when absent; a relative file name is left for sing-box to
    // resolve.
    json config = {{"log", {{"level", textOr(compact, "logLevel", "info")}, {"output", textOr(compact, "logsPath", "singbox.log")},
                            {"timestamp", true}}},
                   {"dns", dns},
                   {"inbounds", inbounds},
                   {"outbounds", all},
                   {"route", route}};
    // Any JSON number from 1 to 65535 enables the Clash API on loopback; other values leave out
    // the whole experimental section.
    if (const auto port = compact.find("clashApiPort"); port != compact.end() && port->is_number() && port->get<double>() >= 1 &&
                                                          port->get<double>() <= 65535) {
        config["experimental"] = {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(port->get<int>())},
                                                 {"secret", textOr(compact, "clashApiToken", "")}}}};
    }
    return config;
}

}  // namespace nimbra::ostrel
