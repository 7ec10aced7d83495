#pragma once

// Helpers for the core's tests: the library loaded with dlopen as the client loads it,
// blocking loopback sockets with time-outs that only guard against hangs, a threaded
// HTTP server, and shadowsocks-libev servers run as child processes.
#include "ostrel_core/ostrel_core.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace nimbra::test {

// A failure guard: no single socket operation of a test waits longer than this.
inline constexpr int kGuardSeconds = 20;

// The six exports, resolved by name from the built library.
struct CoreLibrary {
    void *handle = nullptr;
    char *(*setup)(const char *, const char *, const char *) = nullptr;
    char *(*start)(const char *, unsigned char) = nullptr;
    char *(*startJson)(const char *, unsigned char) = nullptr;
    char *(*stop)() = nullptr;
    getLinksJson_return (*getLinksJson)(const char *) = nullptr;
    testLink_return (*testLink)(const char *) = nullptr;

    static CoreLibrary &get() {
        static CoreLibrary library = [] {
            CoreLibrary lib;
            lib.handle = dlopen(OSTREL_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            if (!lib.handle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
            auto symbol = [&](const char *name) {
                void *address = dlsym(lib.handle, name);
                if (!address) throw std::runtime_error(std::string("missing export ") + name);
                return address;
            };
            lib.setup = reinterpret_cast<decltype(lib.setup)>(symbol("setup"));
            lib.start = reinterpret_cast<decltype(lib.start)>(symbol("start"));
            lib.startJson = reinterpret_cast<decltype(lib.startJson)>(symbol("startJson"));
            lib.stop = reinterpret_cast<decltype(lib.stop)>(symbol("stop"));
            lib.getLinksJson = reinterpret_cast<decltype(lib.getLinksJson)>(symbol("getLinksJson"));
            lib.testLink = reinterpret_cast<decltype(lib.testLink)>(symbol("testLink"));
            return lib;
        }();
        return library;
    }
};

// Copies and frees a returned string, as the client does; "" for null.
inline std::string take(char *text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() { close(); }
    Socket(Socket &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket &operator=(Socket &&other) noexcept {
        close();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    static Socket connectTo(std::uint16_t port) {
        Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket.fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
        }
        timeval guard{kGuardSeconds, 0};
        setsockopt(socket.fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        setsockopt(socket.fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
        return socket;
    }

    void sendAll(const std::string &bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    // Exactly n bytes; nothing when the peer closes first.
    std::optional<std::string> readExactly(std::size_t n) const {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r == 0) return std::nullopt;
            if (r < 0) throw std::runtime_error("recv failed or timed out");
            got += static_cast<std::size_t>(r);
        }
        return out;
    }
    // Everything until the peer closes.
    std::string readToEnd() const {
        std::string out;
        char buffer[64 * 1024];
        while (true) {
            const ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
            if (r == 0) return out;
            if (r < 0) throw std::runtime_error("recv failed or timed out");
            out.append(buffer, static_cast<std::size_t>(r));
        }
    }
    // Whether the peer closed without sending anything more.
    bool closedByPeer() const {
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    int fd_;
};

inline std::string bigEndian32(std::uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// One command-channel frame; nothing when the core closes the connection.
inline std::optional<std::string> readFrame(const Socket &socket) {
    const auto header = socket.readExactly(4);
    if (!header) return std::nullopt;
    const auto *b = reinterpret_cast<const unsigned char *>(header->data());
    const std::uint32_t size = (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    if (size > (64u << 20)) throw std::runtime_error("frame too large");
    if (size == 0) return std::string();
    return socket.readExactly(size);
}

// The client's fixed port; OSTREL_COMMAND_PORT moves core and tests elsewhere together.
inline std::uint16_t commandPort() {
    const char *value = std::getenv("OSTREL_COMMAND_PORT");
    return value ? static_cast<std::uint16_t>(std::atoi(value)) : 8965;
}

inline Socket openCommand(std::uint8_t command, const std::optional<std::string> &argument = std::nullopt) {
    Socket socket = Socket::connectTo(commandPort());
    std::string request(1, char(command));
    if (argument) request += bigEndian32(static_cast<std::uint32_t>(argument->size())) + *argument;
    socket.sendAll(request);
    return socket;
}

// A port that was free a moment ago.
inline std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The body served under /blob/<n>: n bytes of a pattern that shows misplaced bytes.
inline std::string blob(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t state = 2463534242u;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = static_cast<char>(state);
    }
    return out;
}

// A small HTTP/1.1 server on 127.0.0.1, one thread per connection: GET /blob/<n> returns
// blob(n), anything else 204. It counts the requests it served.
class ThreadedHttpServer {
public:
    // On loopback, or on an address (IPv4 or IPv6) of the network namespace the calling
    // thread is in.
    explicit ThreadedHttpServer(const char *listenAddress = "127.0.0.1") : address_(listenAddress) {
        const bool v6 = address_.find(':') != std::string::npos;
        listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage address{};
        socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        auto *address4 = reinterpret_cast<sockaddr_in *>(&address);
        auto *address6 = reinterpret_cast<sockaddr_in6 *>(&address);
        address.ss_family = v6 ? AF_INET6 : AF_INET;
        if (inet_pton(address.ss_family, listenAddress, v6 ? static_cast<void *>(&address6->sin6_addr) : &address4->sin_addr) != 1) {
            throw std::runtime_error("HTTP server: bad address");
        }
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(listener_, 128) != 0) {
            throw std::runtime_error("HTTP server cannot listen");
        }
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(v6 ? address6->sin6_port : address4->sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ThreadedHttpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (std::thread &worker : workers_) worker.join();
    }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_; }
    std::string url(const std::string &path) const {
        const std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
        return "http://" + host + ":" + std::to_string(port_) + path;
    }
    // The address each request came from, in order.
    std::vector<std::string> peers() {
        std::lock_guard lock(mutex_);
        return peers_;
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int client = ::accept(listener_, reinterpret_cast<sockaddr *>(&peer), &peerLength);
            if (client < 0) {
                if (stopping_) return;
                continue;
            }
            char text[INET6_ADDRSTRLEN] = {};
            const bool v6 = peer.ss_family == AF_INET6;
            inet_ntop(peer.ss_family,
                      v6 ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_addr)
                         : &reinterpret_cast<const sockaddr_in *>(&peer)->sin_addr,
                      text, sizeof text);
            std::lock_guard lock(mutex_);
            peers_.push_back(text);
            workers_.emplace_back([this, client] { serve(client); });
        }
    }
    void serve(int fd) {
        Socket socket(fd);
        timeval guard{kGuardSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
            if (r <= 0) return;
            head.append(buffer, static_cast<std::size_t>(r));
        }
        ++requests_;
        const std::size_t space = head.find(' ');
        const std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        std::string response;
        if (path.rfind("/blob/", 0) == 0) {
            const std::string body = blob(std::stoul(path.substr(6)));
            response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        } else {
            response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        }
        try {
            socket.sendAll(response);
        } catch (const std::exception &) {
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }

    std::string address_;
    std::vector<std::string> peers_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// A child process whose output is collected line by line; stopped on destruction.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string> &args) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        std::vector<char *> argv;
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        const int result = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (result != 0) {
            ::close(pipeFds[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        reader_ = std::thread([this, fd = pipeFds[0]] {
            std::string pending;
            char buffer[4096];
            ssize_t r;
            while ((r = ::read(fd, buffer, sizeof buffer)) > 0) {
                pending.append(buffer, static_cast<std::size_t>(r));
                std::size_t newline;
                std::lock_guard lock(mutex_);
                while ((newline = pending.find('\n')) != std::string::npos) {
                    lines_.push_back(pending.substr(0, newline));
                    pending.erase(0, newline + 1);
                }
                changed_.notify_all();
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~ChildProcess() {
        if (exitStatus_ < 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
        reader_.join();
    }
    void terminate() { ::kill(pid_, SIGTERM); }
    // Waits for the child to end; its exit status (128 + signal when killed).
    int wait() {
        if (exitStatus_ < 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exitStatus_;
    }
    // Waits for a line containing `text` (the guard only bounds a broken child).
    bool waitForLine(const std::string &text) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(kGuardSeconds), [&] { return ended_ || countLocked(text) > 0; }) &&
               countLocked(text) > 0;
    }
    int count(const std::string &text) {
        std::lock_guard lock(mutex_);
        return countLocked(text);
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto &line : lines_) all += line + "\n";
        return all;
    }

private:
    int countLocked(const std::string &text) const {
        int n = 0;
        for (const auto &line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    pid_t pid_ = -1;
    int exitStatus_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// shadowsocks-libev's server on a free loopback port.
class SsServer {
public:
    SsServer(const std::string &method, const std::string &password)
        : port_(freePort()),
          process_({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "-k", password, "-m", method, "-v"}) {
        if (!process_.waitForLine("listening at")) throw std::runtime_error("ss-server did not start:\n" + process_.output());
        // It says so a moment before its socket is bound; a test must not race that.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGuardSeconds);
        while (!acceptsConnections() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    // With a command in front (such as "ip netns exec NAME"), on a given address and port,
    // TCP and UDP.
    SsServer(const std::vector<std::string> &prefix, const std::string &host, std::uint16_t port, const std::string &method,
             const std::string &password)
        : port_(port), process_(withPrefix(prefix, {"ss-server", "-s", host, "-p", std::to_string(port), "-k", password,
                                                    "-m", method, "-u", "-v"})) {
        if (!process_.waitForLine("listening at")) throw std::runtime_error("ss-server did not start:\n" + process_.output());
    }
    std::uint16_t port() const { return port_; }
    ChildProcess &process() { return process_; }

private:
    bool acceptsConnections() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool open = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        return open;
    }
    static std::vector<std::string> withPrefix(std::vector<std::string> prefix, const std::vector<std::string> &args) {
        prefix.insert(prefix.end(), args.begin(), args.end());
        return prefix;
    }
    std::uint16_t port_;
    ChildProcess process_;
};

inline std::string readFileText(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace nimbra::test
