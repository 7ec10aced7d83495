#pragma once

// Linux: the TUN mode for a core without CAP_NET_ADMIN, through nimbra-tun-helper, a small
// program of ours that holds that one capability (given at install with setcap, or
// started through pkexec) and does a fixed set of checked operations over a socket pair.

#include "tun_system.h"

#include <filesystem>
#include <optional>

#include <sys/types.h>

namespace nimbra::ostrel {

// Where scripts/install-tun-helper puts a root-owned copy of the helper when the built one
// may not carry a capability (its file or folder is not root's alone, as in a build tree).
inline constexpr const char *kInstalledTunHelper = "/usr/local/lib/nimbra/nimbra-tun-helper";
// The polkit action `install-tun-helper --pkexec` writes: with it, a helper without the
// capability is started again through pkexec (the installed copy, which the action names).
inline constexpr const char *kTunHelperPolkitAction = "/usr/share/polkit-1/actions/org.nimbra.tun-helper.policy";
inline constexpr const char *kPkexec = "/usr/bin/pkexec";

// Whether this process may administer the network itself (effective CAP_NET_ADMIN).
bool mayAdministerNetwork();

// The helper to use: the one beside the core's own library or the installed one, the
// first whose file carries CAP_NET_ADMIN, else the first that exists; nothing when neither
// exists.
std::optional<std::filesystem::path> findTunHelper();

// A started helper: its process and the core's end of the socket pair (close-on-exec).
struct TunHelperProcess {
    pid_t pid = -1;
    int socket = -1;
};

// Starts the helper at that absolute path with an empty environment, the socket as
// descriptor 3, /dev/null on 0, 1 and 2 and nothing else inherited; through pkexec, which
// keeps only 0 to 2, the socket is standard input as well. Throws TunUnavailable.
TunHelperProcess startTunHelper(const std::filesystem::path &helper, bool throughPkexec = false);

// The TunSystem that asks the helper at `helper`. The helper starts at the first request
// and ends, removing the routes it made, when this is destroyed or the process dies.
std::unique_ptr<TunSystem> makeHelperTunSystem(std::filesystem::path helper);

}  // namespace nimbra::ostrel
