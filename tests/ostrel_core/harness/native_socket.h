#pragma once

// Where the core's tests meet the platform's sockets: one handle type and the few calls
// the harness makes, over POSIX sockets on Linux and Winsock under Wine. Everything above
// this file is the same code on both.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <cstddef>
#include <stdexcept>
#include <string>

namespace nimbra::test {

// A failure guard: no single socket operation of a test waits longer than this.
inline constexpr int kGuardSeconds = 20;

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Winsock wants WSAStartup before its first call; POSIX needs nothing.
inline void startSockets() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
        return true;
    }();
    (void)started;
#endif
}

// A new socket of the family's default protocol; on Linux closed across exec, so the
// child processes a test starts hold none of its connections open.
inline NativeSocket openSocket(int family, int type) {
    startSockets();
#ifdef _WIN32
    return ::socket(family, type, 0);
#else
    return ::socket(family, type | SOCK_CLOEXEC, 0);
#endif
}

inline void closeSocket(NativeSocket socket) {
#ifdef _WIN32
    ::closesocket(socket);
#else
    ::close(socket);
#endif
}

// Ends the sending direction: the peer reads its end of stream.
inline void shutdownSending(NativeSocket socket) {
#ifdef _WIN32
    ::shutdown(socket, SD_SEND);
#else
    ::shutdown(socket, SHUT_WR);
#endif
}

// Lets a listener bind a port that connections of an earlier run hold in TIME_WAIT.
// Winsock's SO_REUSEADDR would let another socket take a port in use, so not there.
inline void reuseAddress(NativeSocket socket) {
#ifdef _WIN32
    (void)socket;
#else
    const int one = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
}

// Makes a thread blocked in accept() on `socket` return. Linux needs a shutdown for that
// and the socket stays open; Winsock returns only from a closed socket, so there it is
// closed, and the answer says so.
inline bool stopAccepting(NativeSocket socket) {
#ifdef _WIN32
    ::closesocket(socket);
    return true;
#else
    ::shutdown(socket, SHUT_RDWR);
    return false;
#endif
}

// One send; a peer gone away is an error here, never a SIGPIPE.
inline long sendSome(NativeSocket socket, const char *data, std::size_t size) {
#ifdef _WIN32
    return ::send(socket, data, static_cast<int>(size), 0);
#else
    return ::send(socket, data, size, MSG_NOSIGNAL);
#endif
}

inline long receiveSome(NativeSocket socket, char *data, std::size_t size) {
#ifdef _WIN32
    return ::recv(socket, data, static_cast<int>(size), 0);
#else
    return ::recv(socket, data, size, 0);
#endif
}

// The guard as the socket's receive and send time-outs.
inline void guardSocket(NativeSocket socket) {
#ifdef _WIN32
    const DWORD timeout = kGuardSeconds * 1000;
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
#else
    const timeval timeout{kGuardSeconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
#endif
}

// The last socket call's error, for failure messages.
inline std::string lastSocketError() {
#ifdef _WIN32
    return "error " + std::to_string(WSAGetLastError());
#else
    return std::strerror(errno);
#endif
}

// Whether a failed receive counts as the peer's close. Winsock reports a peer that
// closed with bytes of ours still unread as a reset; on Linux the core's close is clean,
// and a reset is a fault the test should see.
inline bool receiveFailureMeansClosed() {
#ifdef _WIN32
    return WSAGetLastError() == WSAECONNRESET;
#else
    return false;
#endif
}

}  // namespace nimbra::test
