#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

// The structural check of a complete sing-box configuration, shared by the core (which
// refuses what fails it) and the configuration builder. No Qt here.
namespace nimbra::singbox_config {

struct Options {
    // Relative paths (local rule-set files) are read against this directory.
    std::filesystem::path baseDirectory;
    // Whether local rule-set files must exist; off for checks away from the machine.
    bool checkFiles = true;
};

// The first problem found, as a text naming its place ("route.rules[2]: outbound
// \"proxy\" does not exist"), or nothing when the configuration passes: every tag an
// outbound, rule, rule set or DNS server refers to exists, tags are unique, local
// rule-set files exist, ports are 1 to 65535.
std::optional<std::string> firstProblem(const nlohmann::ordered_json &config, const Options &options);

// A configuration path as the core reads it: absolute paths as they are, others
// against the base directory.
std::filesystem::path resolvePath(const std::string &path, const Options &options);

}  // namespace nimbra::singbox_config
