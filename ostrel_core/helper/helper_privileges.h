#pragma once

// How nimbra-tun-helper sets itself up before it reads a single request.

namespace nimbra::ostrel::tunhelper {

// The protocol socket: descriptor 3, or standard input when started through pkexec (which
// closes everything above 2). -1 when neither is a Unix sequenced-packet socket.
int findChannel();

// Leaves the channel on descriptor 3 as the only open one besides /dev/null on 0, 1 and
// 2; returns 3, or -1 on failure.
int isolateDescriptors(int channel);

// Keeps CAP_NET_ADMIN and nothing else: no new privileges through exec, no inheritable or
// ambient capabilities, not dumpable, and when started as root (pkexec) it becomes nobody.
// Failed when anything beyond CAP_NET_ADMIN could not be given up: the helper must exit.
enum class Privileges { NetworkAdministration, None, Failed };
Privileges keepOnlyNetworkAdministration();

}  // namespace nimbra::ostrel::tunhelper
