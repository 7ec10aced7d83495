#pragma once

// Blocking sockets for the core's tests: addresses of either family, a connection with
// whole-message reads and writes, a listener, and a free port. Every wait is bounded by
// kGuardSeconds, which only guards against hangs.
#include "native_socket.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nimbra::test {

// host:port as a socket address of either family.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = sizeof(sockaddr_storage);
    int family() const { return storage.ss_family; }
    sockaddr *get() { return reinterpret_cast<sockaddr *>(&storage); }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
    std::uint16_t port() const {
        return ntohs(family() == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(storage).sin6_port
                                          : reinterpret_cast<const sockaddr_in &>(storage).sin_port);
    }
};

// An IPv4 or IPv6 literal and a port.
inline SocketAddress socketAddress(const std::string &host, std::uint16_t port) {
    startSockets();
    SocketAddress out;
    if (host.find(':') != std::string::npos) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&out.storage);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.c_str(), &address->sin6_addr) != 1) throw std::runtime_error("bad address " + host);
        out.length = sizeof(sockaddr_in6);
    } else {
        auto *address = reinterpret_cast<sockaddr_in *>(&out.storage);
        address->sin_family = AF_INET;
        address->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &address->sin_addr) != 1) throw std::runtime_error("bad address " + host);
        out.length = sizeof(sockaddr_in);
    }
    return out;
}

// The address part alone, as text.
inline std::string addressText(const sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof text);
    }
    return text;
}

class Socket {
public:
    explicit Socket(NativeSocket handle = kNoSocket) : handle_(handle) {}
    ~Socket() { close(); }
    Socket(Socket &&other) noexcept : handle_(std::exchange(other.handle_, kNoSocket)) {}
    Socket &operator=(Socket &&other) noexcept {
        close();
        handle_ = std::exchange(other.handle_, kNoSocket);
        return *this;
    }
    NativeSocket handle() const { return handle_; }
    bool valid() const { return handle_ != kNoSocket; }
    void close() {
        if (valid()) closeSocket(handle_);
        handle_ = kNoSocket;
    }

    // A connection to 127.0.0.1:port; throws when nothing listens there.
    static Socket connectTo(std::uint16_t port) {
        const SocketAddress address = socketAddress("127.0.0.1", port);
        Socket socket(openSocket(AF_INET, SOCK_STREAM));
        if (::connect(socket.handle_, address.get(), address.length) != 0) {
            throw std::runtime_error("connect to port " + std::to_string(port) + ": " + lastSocketError());
        }
        socket.guard();
        return socket;
    }
    // A connection to host:port (either family), the connecting bounded by the guard as
    // well; an empty socket when it fails.
    static Socket tryConnect(const std::string &host, std::uint16_t port) {
        const SocketAddress address = socketAddress(host, port);
        Socket socket(openSocket(address.family(), SOCK_STREAM));
        socket.guard();
        if (::connect(socket.handle_, address.get(), address.length) != 0) return Socket();
        return socket;
    }
    void guard() const { guardSocket(handle_); }
    std::uint16_t localPort() const {
        SocketAddress local;
        getsockname(handle_, local.get(), &local.length);
        return local.port();
    }

    void sendAll(const std::string &bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const long n = sendSome(handle_, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) throw std::runtime_error("send failed: " + lastSocketError());
            sent += static_cast<std::size_t>(n);
        }
    }
    // Exactly n bytes; nothing when the peer closes first.
    std::optional<std::string> readExactly(std::size_t n) const {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const long r = receiveSome(handle_, out.data() + got, n - got);
            if (r == 0 || (r < 0 && receiveFailureMeansClosed())) return std::nullopt;
            if (r < 0) throw std::runtime_error("recv failed or timed out: " + lastSocketError());
            got += static_cast<std::size_t>(r);
        }
        return out;
    }
    // Everything until the peer closes; a failed receive throws.
    std::string readToEnd() const {
        std::string out;
        std::vector<char> buffer(64 * 1024);
        while (true) {
            const long r = receiveSome(handle_, buffer.data(), buffer.size());
            if (r == 0) return out;
            if (r < 0) throw std::runtime_error("recv failed or timed out: " + lastSocketError());
            out.append(buffer.data(), static_cast<std::size_t>(r));
        }
    }
    // Everything until the peer closes or a receive fails (a time-out included).
    std::string readWhatArrives() const {
        std::string out;
        std::vector<char> buffer(64 * 1024);
        long r;
        while ((r = receiveSome(handle_, buffer.data(), buffer.size())) > 0) out.append(buffer.data(), static_cast<std::size_t>(r));
        return out;
    }
    // Whether the peer closed without sending anything more.
    bool closedByPeer() const {
        char byte;
        const long r = receiveSome(handle_, &byte, 1);
        return r == 0 || (r < 0 && receiveFailureMeansClosed());
    }

private:
    NativeSocket handle_;
};

// A TCP listener on an address of either family (port 0: any free one).
class Listener {
public:
    explicit Listener(const std::string &address = "127.0.0.1", std::uint16_t port = 0, int backlog = 128) {
        const SocketAddress local = socketAddress(address, port);
        handle_ = openSocket(local.family(), SOCK_STREAM);
        reuseAddress(handle_);
        if (::bind(handle_, local.get(), local.length) != 0 || ::listen(handle_, backlog) != 0) {
            const std::string error = lastSocketError();
            closeSocket(handle_);
            throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + error);
        }
        SocketAddress bound;
        getsockname(handle_, bound.get(), &bound.length);
        port_ = bound.port();
    }
    ~Listener() {
        if (!closed_) closeSocket(handle_);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    std::uint16_t port() const { return port_; }
    // The next connection and where it came from; an empty socket after stop().
    Socket accept(SocketAddress *peer = nullptr) const {
        SocketAddress from;
        Socket client(::accept(handle_, from.get(), &from.length));
        if (peer) *peer = from;
        return client;
    }
    // Makes a blocked accept() return, from another thread.
    void stop() { closed_ = stopAccepting(handle_) || closed_; }

private:
    NativeSocket handle_ = kNoSocket;
    std::uint16_t port_ = 0;
    bool closed_ = false;
};

// A port that was free a moment ago.
inline std::uint16_t freePort() {
    Socket socket(openSocket(AF_INET, SOCK_STREAM));
    SocketAddress address = socketAddress("127.0.0.1", 0);
    ::bind(socket.handle(), address.get(), address.length);
    getsockname(socket.handle(), address.get(), &address.length);
    return address.port();
}

}  // namespace nimbra::test
