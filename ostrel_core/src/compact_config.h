#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

namespace nimbra::ostrel {

// Expands the client's compact configuration (share links, route lists, DNS choice)
// into a complete sing-box configuration: one outbound per readable link, the
// "mainSelector" selector defaulting to the first, "direct" and "block", the route lists
// as rules, the named rule sets, and the DNS servers. Links that do not read are left
// out and logged. Throws std::runtime_error when nothing usable remains or a key has the
// wrong type.
nlohmann::ordered_json expandCompact(const nlohmann::ordered_json &compact, const std::filesystem::path &baseDirectory);

}  // namespace nimbra::ostrel
