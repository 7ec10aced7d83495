#pragma once

#include <cstdint>
#include <set>
#include <string_view>

namespace nimbra {

// Who accepts a connection to 127.0.0.1 on a port: the core runs inside this process, so
// a command channel that is really its own is a listening socket of this process.
enum class LoopbackListener {
    None,          // nothing listens there
    ThisProcess,   // every such listener is one of this process's sockets
    OtherProgram,  // at least one belongs to another process
    UnknownOwner,  // something listens, but the system does not say whose (Wine reports no owners)
    Unknown,       // the system could not be asked
};

LoopbackListener loopbackListener(std::uint16_t port);

// Linux: the inodes of the sockets in /proc/net/tcp or tcp6 text that listen on `port`
// at an address a connection to 127.0.0.1 reaches (127.0.0.1, 0.0.0.0, ::, and the
// IPv4-mapped forms of both).
std::set<unsigned long> listeningSocketInodes(std::string_view procNetTcp, std::uint16_t port);

}  // namespace nimbra
