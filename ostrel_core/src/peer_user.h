#pragma once

// Who is on the other end of a loopback connection: the command channel serves only
// processes of the core's own user, since it runs delay tests and shows the log.
#include "net.h"

#include <string>

namespace nimbra::ostrel {

struct PeerCheck {
    bool sameUser = false;
    std::string detail;  // why not, for the log line: "uid 1001", "no owner found", ...
};

// Linux: the peer's socket in /proc/net/tcp and tcp6, its owner against geteuid().
// Windows: the owning process from the TCP table, its token's user against ours.
// Anything that cannot be established counts as another user.
PeerCheck checkPeerUser(const tcp::socket &socket);

}  // namespace nimbra::ostrel
