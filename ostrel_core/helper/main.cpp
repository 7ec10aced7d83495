// nimbra-tun-helper: the privileged part of the TUN mode on Linux, for a core that runs
// without privileges. Started by the core with one end of a socket pair as descriptor 3
// (or as standard input through pkexec); serves the fixed requests of
// tun_helper_protocol.h until that socket closes, then removes the routes it made.
#include "helper_privileges.h"
#include "tun_helper_channel.h"
#include "tun_helper_protocol.h"
#include "tun_helper_session.h"

#include <csignal>
#include <cstdio>

#include <unistd.h>

using namespace nimbra::ostrel::tunhelper;

int main() {
    int channel = findChannel();
    if (channel < 0) {
        std::fputs("nimbra-tun-helper: started by the Nimbra core only (descriptor 3 must be its socket)\n", stderr);
        return 2;
    }
    channel = isolateDescriptors(channel);
    if (channel < 0) return 2;
    // The core stops it by closing the socket; a Ctrl-C meant for the core must not end it
    // before the core has asked for the routes to go.
    ::setsid();
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) std::signal(signal, SIG_IGN);
    const Privileges privileges = keepOnlyNetworkAdministration();
    if (privileges == Privileges::Failed) return 1;
    HelperSession session(privileges == Privileges::NetworkAdministration);
    for (;;) {
        Received received = receiveFrame(channel);
        if (received.closed) break;
        HelperSession::Reply reply;
        if (received.malformed) reply.answer = Answer{Status::Refused, false, "refused: malformed frame"};
        else reply = session.handleFrame(received.frame, std::move(received.fd));
        if (!sendFrame(channel, encodeAnswer(reply.answer), reply.fd.get())) break;
        // The core holds the device now; it goes away when the core closes it.
        reply.fd.reset();
    }
    session.finish();
    return 0;
}
