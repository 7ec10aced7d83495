#pragma once

#include <QObject>

class QSocketNotifier;

namespace nimbra {

// Turns the system's requests to end the process into a Qt signal on the event loop, so
// that the client can turn the VPN off and clear the system proxy before it exits.
// POSIX: SIGTERM, SIGHUP, and SIGINT unless the parent made the process ignore it; the
// handler only writes the signal's number to a socket pair (async-signal-safe) and the
// loop reads it. Windows: Ctrl-C, Ctrl-Break, the console closing and the session ending
// (platform/windows/windows_termination_requests.h); the number is the console event or
// kSessionEnding. Windows ends the process soon after the last two whatever is left to
// do, so it is held until settle() or a limit.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    static TerminationSignals &instance();

    // Installs the handlers once; later calls do nothing.
    void install();
    // Puts the previous handlers back (tests).
    void uninstall();
    bool installed() const { return installed_; }

    // The request's work is done (the window is closed): nothing holds the process back
    // any more.
    void settle();

Q_SIGNALS:
    void requested(int signalNumber);
    void settled();

private:
    TerminationSignals();
    void readPending();

    bool installed_ = false;
    QSocketNotifier *notifier_ = nullptr;
};

}  // namespace nimbra
