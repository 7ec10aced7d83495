#pragma once

#include "outbound.h"

#include <string>

namespace nimbra::ostrel {

inline constexpr const char *kDefaultProbeUrl = "http://cp.cloudflare.com/generate_204";

// Milliseconds from the start of the request to the first byte of the answer, for a GET
// of `url` (http or https) through the outbound. Throws on failure; callers bound it.
awaitable<int> httpDelay(Outbound &outbound, const std::string &url);

// Milliseconds to open a TCP connection. Throws DialError.
awaitable<int> tcpDelay(const Destination &destination);

}  // namespace nimbra::ostrel
