#include "presentation/app/termination_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include "presentation/app/platform/windows/windows_termination_requests.h"
#endif

namespace nimbra {

#ifdef Q_OS_UNIX
namespace {

int pipeEnds[2] = {-1, -1};  // [0] written by the handler, [1] read by the loop
constexpr std::array<int, 3> kSignals{SIGTERM, SIGHUP, SIGINT};
struct sigaction previous[kSignals.size()];
bool handled[kSignals.size()] = {};

extern "C" void onTerminationSignal(int signalNumber) {
    const int saved = errno;
    const char byte = char(signalNumber);
    // Nothing to do on failure: a full pipe already holds a pending request.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[0], &byte, 1);
    errno = saved;
}

}  // namespace
#elif defined(Q_OS_WIN)
namespace {

// The close's 5 seconds to turn the VPN off, with the bounds' saving before them.
constexpr DWORD kSettleLimitMs = 8000;
// Kept to the process's end once installed, like the POSIX handlers: never destroyed in
// the library's unloading.
WindowsTerminationRequests *windowsRequests = nullptr;

}  // namespace
#endif

TerminationSignals &TerminationSignals::instance() {
    // Lives as long as the process: handlers may refer to it until exit.
    static TerminationSignals *watcher = new TerminationSignals();
    return *watcher;
}

TerminationSignals::TerminationSignals() = default;

void TerminationSignals::install() {
#ifdef Q_OS_UNIX
    if (installed_) return;
    if (pipeEnds[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeEnds) != 0) return;
        ::fcntl(pipeEnds[0], F_SETFL, ::fcntl(pipeEnds[0], F_GETFL) | O_NONBLOCK);
        ::fcntl(pipeEnds[1], F_SETFL, ::fcntl(pipeEnds[1], F_GETFL) | O_NONBLOCK);
        notifier_ = new QSocketNotifier(pipeEnds[1], QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { readPending(); });
    }
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction current {};
        ::sigaction(kSignals[i], nullptr, &current);
        // A process started in the background by a shell ignores Ctrl-C on purpose.
        if (kSignals[i] == SIGINT && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        handled[i] = ::sigaction(kSignals[i], &action, &previous[i]) == 0;
    }
    installed_ = true;
#elif defined(Q_OS_WIN)
    if (installed_) return;
    windowsRequests = new WindowsTerminationRequests([this](unsigned reason) { Q_EMIT requested(int(reason)); },
                                                     kSettleLimitMs);
    installed_ = windowsRequests->listening();
    if (!installed_) {
        delete windowsRequests;
        windowsRequests = nullptr;
    }
#endif
}

void TerminationSignals::uninstall() {
#ifdef Q_OS_UNIX
    if (!installed_) return;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (handled[i]) ::sigaction(kSignals[i], &previous[i], nullptr);
        handled[i] = false;
    }
    installed_ = false;
#elif defined(Q_OS_WIN)
    delete windowsRequests;
    windowsRequests = nullptr;
    installed_ = false;
#endif
}

void TerminationSignals::settle() {
#if defined(Q_OS_WIN)
    if (windowsRequests) windowsRequests->settled();
#endif
    Q_EMIT settled();
}

void TerminationSignals::readPending() {
#ifdef Q_OS_UNIX
    char bytes[16];
    for (;;) {
        const ssize_t count = ::read(pipeEnds[1], bytes, sizeof bytes);
        if (count <= 0) break;
        for (ssize_t i = 0; i < count; ++i) Q_EMIT requested(int(bytes[i]));
    }
#endif
}

}  // namespace nimbra
