#pragma once

#include "srs/rule_set.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nimbra::srs {

// Caps that keep a hostile file from exhausting memory or the stack. The largest real
// geosite file inflates to about 300 KiB.
inline constexpr std::size_t kMaxPayloadBytes = 32u << 20;
inline constexpr std::size_t kMaxDomainKeyBytes = 64u << 20;  // all names of one domain item
inline constexpr int kMaxRuleDepth = 32;                      // nesting of logical rules

// Reads a whole ".srs" file (versions 1 to 3). Domain and suffix lists come back sorted
// and without duplicates; the other lists keep the file's order. As in sing-box, a name
// stored beside its ".name" prefix reads as one suffix (how version 1 writes suffixes).
// Throws FormatError.
RuleSet decode(std::span<const std::uint8_t> bytes);
RuleSet decode(std::string_view bytes);

// Writes a ".srs" file of the given version (1 to 3) that sing-box reads. Equal rule
// sets give equal bytes. Throws std::invalid_argument for what the format cannot hold:
// an empty domain or suffix, a network-type item below version 3, an address of a
// length other than 4 or 16 bytes.
std::vector<std::uint8_t> encode(const RuleSet &ruleSet, std::uint8_t version);

}  // namespace nimbra::srs
