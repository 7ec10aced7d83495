#pragma once

// Reading the rule sets of route.rule_set, for the route and the DNS rules alike.
#include <nlohmann/json.hpp>
#include <singbox_config/validate.h>
#include <srs/rule_set.h>

#include <filesystem>
#include <optional>
#include <string>

namespace nimbra::ostrel {

// A rule set's rules as stored: a decoded binary set, or the JSON rules of an inline
// or source set.
struct RuleSetSource {
    std::optional<srs::RuleSet> binary;
    nlohmann::ordered_json rules = nlohmann::ordered_json::array();
};

// The rule set one entry of route.rule_set describes; nothing, with the reason, for a
// kind this core does not load (remote sets). Throws std::runtime_error when its file
// cannot be read or decoded.
std::optional<RuleSetSource> loadRuleSetSource(const nlohmann::ordered_json &entry, const singbox_config::Options &options,
                                               std::string &why);

// A rule-set file's bytes, refused above the size a rule set may have. Throws std::runtime_error.
std::string readRuleSetFile(const std::filesystem::path &path);

}  // namespace nimbra::ostrel
