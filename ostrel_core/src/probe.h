#pragma once

#include "outbound.h"

#include <functional>
#include <string>

namespace nimbra::ostrel {

inline constexpr const char *kDefaultProbeUrl = "http://cp.cloudflare.com/generate_204";

// Milliseconds from the start of the request to the first byte of the answer, for a GET
// of `url` (http or https) through the outbound. Throws on failure; callers bound it.
awaitable<int> httpDelay(Outbound &outbound, const std::string &url);

// Milliseconds to open a TCP connection. Throws DialError.
awaitable<int> tcpDelay(const Destination &destination);

// One round of an urltest group: measures every member through itself (each within
// `timeout`) and moves the group to the fastest working one, unless its current member
// works and is within the group's tolerance of it. Stops early when `cancelled` says so.
awaitable<void> urlTest(GroupOutbound &group, std::chrono::milliseconds timeout, std::function<bool()> cancelled);

}  // namespace nimbra::ostrel
