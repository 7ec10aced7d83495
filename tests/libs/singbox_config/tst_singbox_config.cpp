/*
 * Tests firstProblem, which walks a sing-box style JSON configuration and returns the first
 * inconsistency as a path-prefixed message, or nullopt. One valid configuration references every
 * kind of tag: outbounds, DNS servers, inbounds and rule sets, plus a local rule-set file. Each
 * case makes a single edit to a fresh copy and expects the message that edit provokes. The fixture
 * writes the rule-set file under a per-process temporary directory that Options.baseDirectory
 * points at, so relative paths resolve there, and removes it after every test.
 */
#include "singbox_config/validate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace nimbra::singbox_config;
using json = nlohmann::ordered_json;

namespace {

// A configuration of the shape the client builds, with every kind of reference.
json validConfig() {
    // The edits below address entries by index: outbounds[2] is the vless server, route.rules[2]
    // the rule_set rule, route.rules[4] the logical rule. Reordering this document changes which
    // entry an edit hits. The relative path srs/geosite-ru.srs exists only because SetUp writes
    // it.
    return json::parse(R"({
      "log": {"level": "debug", "output": "singbox.log"},
      "dns": {"servers": [{"tag": "dns_direct", "address": "local", "detour": "direct"},
                          {"tag": "user_doh", "address": "https://1.1.1.1/dns-query", "address_resolver": "dns_direct", "detour": "mainSelector"}],
              "rules": [{"rule_set": ["geosite-ru"], "server": "dns_direct"}], "final": "user_doh"},
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 16757},
                   {"type": "tun", "tag": "tun-in", "stack": "gvisor"}],
      "outbounds": [{"type": "selector", "tag": "mainSelector", "outbounds": ["de", "auto"], "default": "de"},
                    {"type": "urltest", "tag": "auto", "outbounds": ["de"]},
                    {"type": "vless", "tag": "de", "server": "de.example", "server_port": 443, "uuid": "x", "domain_resolver": "dns_direct"},
                    {"type": "direct", "tag": "direct"}],
      "route": {"rule_set": [{"type": "local", "tag": "geosite-ru", "format": "binary", "path": "srs/geosite-ru.srs"},
                             {"type": "remote", "tag": "remote-ads", "url": "https://example.org/ads.srs", "download_detour": "direct"}],
                "rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
                          {"rule_set": "geosite-ru", "outbound": "direct"}, {"inbound": ["tun-in"], "port": [53, 853], "action": "reject"},
                          {"type": "logical", "mode": "or", "rules": [{"domain": ["a.example"]}, {"rule_set": ["remote-ads"]}], "action": "reject"}],
                "final": "mainSelector", "default_domain_resolver": {"server": "dns_direct"}},
      "experimental": {"clash_api": {"external_controller": "127.0.0.1:16756", "secret": "s"}}
    })");
}

class ValidateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time from sharing,
        // or removing, each other's directory.
        base = std::filesystem::temp_directory_path() / ("singbox-config-" + std::to_string(::getpid()));
        std::filesystem::create_directories(base / "srs");
        // The content is not a real rule set, yet the valid configuration passes, so the path
        // check looks only at whether the file exists.
        std::ofstream(base / "srs" / "geosite-ru.srs") << "SRS";
        options.baseDirectory = base;
    }
    void TearDown() override { std::filesystem::remove_all(base); }

    std::filesystem::path base;
    Options options;
};

TEST_F(ValidateTest, AcceptsAConsistentConfiguration) {
    // An empty object passes too: no section is required, only the ones present are checked.
    EXPECT_EQ(firstProblem(validConfig(), options), std::nullopt);
    EXPECT_EQ(firstProblem(json::object(), options), std::nullopt);
}

TEST_F(ValidateTest, NamesTheFirstProblem) {
    using Edit = std::function<void(json &)>;
    // A tag reused later in a list is reported at the later entry. A selector default must exist
    // and also be among its own outbounds. Ports must be integers in 1..65535, and the string
    // "443" counts as invalid. References are checked per namespace: DNS tags for resolvers, rules
    // and final; outbound tags for detours and route targets; inbound and rule-set tags. A route
    // rule with neither outbound nor action fails, and a remote rule set needs a url.
    const std::vector<std::pair<Edit, std::string>> cases = {
        {[](json &c) { c = json::array(); }, "config: must be a JSON object"},
        {[](json &c) { c["outbounds"][3]["tag"] = "de"; }, "outbounds[3]: duplicate tag \"de\""},
        {[](json &c) { c["outbounds"][0]["default"] = "fr"; }, "outbounds[0].default: outbound \"fr\" does not exist"},
        {[](json &c) { c["outbounds"][1]["outbounds"] = json::array(); }, "outbounds[1].outbounds: must not be empty"},
        {[](json &c) { c["outbounds"][0]["default"] = "direct"; }, "outbounds[0].default: \"direct\" is not one of its outbounds"},
        {[](json &c) { c["outbounds"][2]["server_port"] = 0; }, "outbounds[2].server_port: invalid port 0"},
        {[](json &c) { c["outbounds"][2]["server_port"] = "443"; }, "outbounds[2].server_port: invalid port \"443\""},
        {[](json &c) { c["outbounds"][2]["domain_resolver"] = "nope"; }, "outbounds[2].domain_resolver: DNS server \"nope\" does not exist"},
        {[](json &c) { c["inbounds"][0]["listen_port"] = 65536; }, "inbounds[0].listen_port: invalid port 65536"},
        {[](json &c) { c["dns"]["servers"][1]["address_resolver"] = "x"; }, "dns.servers[1].address_resolver: DNS server \"x\" does not exist"},
        {[](json &c) { c["dns"]["servers"][0]["detour"] = "proxy"; }, "dns.servers[0].detour: outbound \"proxy\" does not exist"},
        {[](json &c) { c["dns"]["rules"][0]["server"] = "y"; }, "dns.rules[0].server: DNS server \"y\" does not exist"},
        {[](json &c) { c["dns"]["final"] = "z"; }, "dns.final: DNS server \"z\" does not exist"},
        {[](json &c) { c["route"]["rules"][2]["outbound"] = "gone"; }, "route.rules[2].outbound: outbound \"gone\" does not exist"},
        {[](json &c) { c["route"]["rules"][2]["rule_set"] = "geosite-cn"; }, "route.rules[2].rule_set: rule set \"geosite-cn\" does not exist"},
        {[](json &c) { c["route"]["rules"][4]["rules"][1]["rule_set"] = {"x"}; }, "route.rules[4].rules[1].rule_set[0]: rule set \"x\" does not exist"},
        {[](json &c) { c["route"]["rules"][3]["port"] = {53, 70000}; }, "route.rules[3].port[1]: invalid port 70000"},
        {[](json &c) { c["route"]["rules"][3]["inbound"] = "socks"; }, "route.rules[3].inbound: inbound \"socks\" does not exist"},
        {[](json &c) { c["route"]["rules"][2].erase("outbound"); }, "route.rules[2]: route rule without outbound"},
        {[](json &c) { c["route"]["rules"][0]["action"] = "teleport"; }, "route.rules[0].action: unknown rule action \"teleport\""},
        {[](json &c) { c["route"]["rule_set"][0]["path"] = "srs/missing.srs"; }, "route.rule_set[0].path: file \"srs/missing.srs\" does not exist"},
        {[](json &c) { c["route"]["rule_set"][1].erase("url"); }, "route.rule_set[1]: remote rule set without url"},
        {[](json &c) { c["route"]["rule_set"][1]["tag"] = "geosite-ru"; }, "route.rule_set[1]: duplicate tag \"geosite-ru\""},
        {[](json &c) { c["route"]["final"] = "proxy"; }, "route.final: outbound \"proxy\" does not exist"},
        {[](json &c) { c["route"]["default_domain_resolver"] = {{"server", "q"}}; }, "route.default_domain_resolver.server: DNS server \"q\" does not exist"},
        {[](json &c) { c["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:99999"; }, "experimental.clash_api.external_controller: invalid address"},
        {[](json &c) { c["outbounds"] = "none"; }, "config.outbounds: must be an array"},
    };
    // Each case starts from a fresh copy, so edits never add up. Only the message prefix is
    // compared, so a message may continue past the expected text.
    for (const auto &[edit, expected] : cases) {
        json config = validConfig();
        edit(config);
        const auto problem = firstProblem(config, options);
        // ASSERT ends the test on an accepted edit; otherwise problem-> below would dereference an
        // empty optional.
        ASSERT_TRUE(problem) << "accepted: " << expected;
        EXPECT_EQ(problem->substr(0, expected.size()), expected);
    }
}

// An absolute path is used as given and ignores baseDirectory. With baseDirectory one level too
// deep, the relative path srs/geosite-ru.srs no longer resolves. Turning checkFiles off skips the
// existence check, so the same configuration then passes.
TEST_F(ValidateTest, LocalRuleSetPathsResolveAgainstTheBaseDirectory) {
    json config = validConfig();
    config["route"]["rule_set"][0]["path"] = (base / "srs" / "geosite-ru.srs").string();
    EXPECT_EQ(firstProblem(config, options), std::nullopt);
    Options elsewhere;
    elsewhere.baseDirectory = base / "srs";
    EXPECT_TRUE(firstProblem(validConfig(), elsewhere));
    elsewhere.checkFiles = false;
    EXPECT_EQ(firstProblem(validConfig(), elsewhere), std::nullopt);
}

// 200 nested logical rules must produce a "nested too deeply" problem instead of unbounded
// recursion, so the validator has to stop at a depth below 200.
TEST_F(ValidateTest, DeeplyNestedLogicalRulesAreRefusedNotRecursedWithoutEnd) {
    json rule = {{"domain", {"x"}}};
    // Each pass wraps the previous rule as the only child of a new and-rule. Only the outermost
    // rule gets an action, as in the logical rule of validConfig.
    for (int i = 0; i < 200; ++i) rule = {{"type", "logical"}, {"mode", "and"}, {"rules", json::array({rule})}};
    rule["action"] = "reject";
    json config = validConfig();
    config["route"]["rules"] = json::array({rule});
    const auto problem = firstProblem(config, options);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("nested too deeply"), std::string::npos);
}

}  // namespace
