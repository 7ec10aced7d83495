#pragma once

#include "net.h"

#include <functional>
#include <optional>
#include <string>

namespace nimbra::ostrel {

inline constexpr int kProbeConcurrency = 16;
inline constexpr auto kProbeTimeout = 5s;
inline constexpr auto kPartialInterval = 100ms;

// The delay test of the client's pingAll request: every link in parallel (at most
// kProbeConcurrency at once, each within kProbeTimeout), a real GET of the probe URL
// through outbounds this core carries ("method" "http") and a TCP connect to the server
// for the others ("method" "tcp"). `send` gets each frame's payload: partial frames as
// results arrive, at most every kPartialInterval, then one final frame with all results.
// The request's "bearer" (the client's control secret) is not checked: the core learns
// that secret only from a started configuration, while the client tests delays before
// any start, and tcpPing and ping never carry it. The channel serves only the core's own
// user instead (CommandServer).
awaitable<void> pingAll(const std::string &request, std::function<awaitable<void>(std::string)> send);

// TCP connect delays of share links, keyed by their tag: a JSON object of texts.
awaitable<std::string> tcpPing(const std::string &linksJson);

// The `ping` command: a TCP delay to a link's server or host:port, "pong" without one.
awaitable<std::string> ping(const std::optional<std::string> &argument);

}  // namespace nimbra::ostrel
