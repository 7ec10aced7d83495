#pragma once

#include "net.h"
#include "traffic.h"

#include <chrono>
#include <string>

namespace nimbra::ostrel {

inline constexpr auto kRelayIdleTimeout = std::chrono::minutes(5);

// Copies bytes both ways between a client's socket and a remote stream until both sides
// have closed, one fails, or nothing moves either way for `idle` (peers that vanish
// without closing must not hold a connection for ever). Says how it ended, for the log.
awaitable<std::string> relay(tcp::socket &client, ProxyStream &remote, Traffic &traffic,
                             std::chrono::steady_clock::duration idle = kRelayIdleTimeout);

}  // namespace nimbra::ostrel
