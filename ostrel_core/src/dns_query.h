#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nimbra::ostrel {

// The question of a DNS query (RFC 1035, 4.1): a standard query with exactly one
// question, no answers or authority records and at most one additional record (EDNS),
// strict enough that other traffic is not taken for one. `whole` says the message ends
// where the bytes end (a UDP payload, or a TCP message received in full), so the records
// must fill it exactly; otherwise only the question must be there. Returns the name asked
// for, lower case, empty for the root or a name with bytes no host name has; nothing when
// the bytes are no query.
std::optional<std::string> dnsQueryName(std::span<const std::uint8_t> message, bool whole);

}  // namespace nimbra::ostrel
