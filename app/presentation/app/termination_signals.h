#pragma once

#include <QObject>

class QSocketNotifier;

namespace nimbra {

// Turns the requests to end the process that arrive as POSIX signals (SIGTERM, SIGHUP, and
// SIGINT unless the parent made the process ignore it) into a Qt signal on the event loop,
// so that the client can turn the VPN off and clear the system proxy before it exits.
// The handler only writes the signal's number to a socket pair (async-signal-safe); the
// loop reads it. Nothing is caught on Windows, where a window gets its own messages.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    static TerminationSignals &instance();

    // Installs the handlers once; later calls do nothing.
    void install();
    // Puts the previous handlers back (tests).
    void uninstall();
    bool installed() const { return installed_; }

Q_SIGNALS:
    void requested(int signalNumber);

private:
    TerminationSignals();
    void readPending();

    bool installed_ = false;
    QSocketNotifier *notifier_ = nullptr;
};

}  // namespace nimbra
