// Configurations come from subscriptions: the check must answer for any text, never
// crash, hang or throw, and every problem it reports must name its place. Half of the
// inputs are spliced into a consistent configuration, so the fuzzer reaches the
// reference checks rather than stopping at the first wrong type.
#include <singbox_config/validate.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace nimbra::singbox_config;
using json = nlohmann::ordered_json;

namespace {

// Built once on first call: a consistent configuration whose tags refer to each other (selector to
// a and auto, DNS detours to direct and mainSelector, rule set i), so a spliced value fails on its
// own spot rather than elsewhere.
const json &base() {
    static const json config = json::parse(R"({
      "log": {"level": "debug"},
      "dns": {"servers": [{"tag": "local", "address": "local", "detour": "direct"},
                          {"tag": "remote", "address": "1.1.1.1", "address_resolver": "local", "detour": "mainSelector"}],
              "rules": [{"domain_suffix": ["ru"], "server": "local"}], "final": "remote"},
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 16757}],
      "outbounds": [{"type": "selector", "tag": "mainSelector", "outbounds": ["a", "auto"], "default": "a"},
                    {"type": "urltest", "tag": "auto", "outbounds": ["a"]},
                    {"type": "shadowsocks", "tag": "a", "server": "h", "server_port": 8388, "method": "aes-128-gcm", "password": "p"},
                    {"type": "direct", "tag": "direct"}],
      "route": {"rule_set": [{"type": "inline", "tag": "i", "rules": [{"domain": ["x"]}]}],
                "rules": [{"action": "sniff"}, {"rule_set": "i", "action": "reject"},
                          {"type": "logical", "mode": "and", "rules": [{"port": 443}, {"domain": ["y"]}], "outbound": "direct"}],
                "final": "mainSelector"},
      "experimental": {"clash_api": {"external_controller": "127.0.0.1:16756"}}
    })");
    return config;
}

// Each pointer names a place that exists in base(), from one outbound's field list up to whole
// sections.
const char *const kPlaces[] = {"/outbounds/0", "/outbounds/2", "/outbounds/0/outbounds", "/route/rules/2", "/route/rules/1",
                               "/route/rule_set/0", "/route/final", "/dns/servers/1", "/dns/rules/0", "/inbounds/0",
                               "/experimental/clash_api", "/route", "/dns", "/outbounds"};

// The problem text must begin with a section name, so a place that is only configuration-wide
// still starts with config.
void check(const json &config) {
    Options options;
    options.checkFiles = false;
    const auto problem = firstProblem(config, options);
    if (!problem) return;
    static const char *const sections[] = {"config", "inbounds", "outbounds", "endpoints", "dns", "route", "experimental", "log"};
    for (const char *section : sections) {
        // rfind at position 0 is a prefix test: a problem starting with outbounds passes.
        if (problem->rfind(section, 0) == 0) return;
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the mode; only the rest is JSON.
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    // Parsed without exceptions; text that is not JSON is marked discarded and dropped.
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    if ((data[0] & 1) == 0) {
        check(value);
        return 0;
    }
    json config = base();
    // The first byte's upper seven bits pick a place modulo 14: byte 0x05 gives 5 >> 1 = 2, so the
    // value replaces /outbounds/0/outbounds.
    config[json::json_pointer(kPlaces[(data[0] >> 1) % (sizeof kPlaces / sizeof *kPlaces)])] = value;
    check(config);
    return 0;
}
