#pragma once

// Helpers for the core's tests under Wine: ostrel_core.dll loaded by absolute path with
// LoadLibraryW and its exports resolved with GetProcAddress, as the client does; blocking
// Winsock sockets on loopback with time-outs that only guard against hangs; a threaded
// HTTP server; and the Linux peers (ss-server, a TLS server) that with_core_peers started.
#include "ostrel_core/ostrel_core.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nimbra::test {

// A failure guard: no single socket operation of a test waits longer than this.
inline constexpr DWORD kGuardMs = 20000;

inline std::string narrow(const std::wstring &text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// The folder of this test program.
inline std::filesystem::path programDir() {
    wchar_t buffer[MAX_PATH];
    const DWORD size = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, size)).parent_path();
}

// The six exports, resolved by name from the built DLL (bin/data beside tests/).
struct CoreLibrary {
    HMODULE handle = nullptr;
    std::filesystem::path file;
    char *(*setup)(const char *, const char *, const char *) = nullptr;
    char *(*start)(const char *, unsigned char) = nullptr;
    char *(*startJson)(const char *, unsigned char) = nullptr;
    char *(*stop)() = nullptr;
    getLinksJson_return (*getLinksJson)(const char *) = nullptr;
    testLink_return (*testLink)(const char *) = nullptr;

    static CoreLibrary &get() {
        static CoreLibrary library = load(programDir() / ".." / "bin" / "data" / "ostrel_core.dll");
        return library;
    }

    // Another build of the core, by absolute path as well.
    static CoreLibrary load(const std::filesystem::path &file) {
        CoreLibrary lib;
        lib.file = std::filesystem::absolute(file).lexically_normal();
        lib.handle = LoadLibraryW(lib.file.wstring().c_str());
        if (!lib.handle) throw std::runtime_error("LoadLibraryW failed: " + std::to_string(GetLastError()));
        auto symbol = [&](const char *name) {
            FARPROC address = GetProcAddress(lib.handle, name);
            if (!address) throw std::runtime_error(std::string("missing export ") + name);
            // Through the generic function pointer type, which converts to any other.
            return reinterpret_cast<void (*)()>(address);
        };
        lib.setup = reinterpret_cast<decltype(lib.setup)>(symbol("setup"));
        lib.start = reinterpret_cast<decltype(lib.start)>(symbol("start"));
        lib.startJson = reinterpret_cast<decltype(lib.startJson)>(symbol("startJson"));
        lib.stop = reinterpret_cast<decltype(lib.stop)>(symbol("stop"));
        lib.getLinksJson = reinterpret_cast<decltype(lib.getLinksJson)>(symbol("getLinksJson"));
        lib.testLink = reinterpret_cast<decltype(lib.testLink)>(symbol("testLink"));
        return lib;
    }
};

// Copies and frees a returned string with the COM task allocator, as the client does;
// "" for null.
inline std::string take(char *text) {
    std::string out = text ? text : "";
    CoTaskMemFree(text);
    return out;
}

struct Winsock {
    Winsock() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    }
    static void ensure() { static Winsock winsock; }
};

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class Socket {
public:
    explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
    ~Socket() { close(); }
    Socket(Socket &&other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
    Socket &operator=(Socket &&other) noexcept {
        close();
        s_ = std::exchange(other.s_, INVALID_SOCKET);
        return *this;
    }
    SOCKET handle() const { return s_; }
    void close() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
        s_ = INVALID_SOCKET;
    }

    static Socket connectTo(std::uint16_t port) {
        Winsock::ensure();
        Socket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        const sockaddr_in address = loopback(port);
        if (::connect(socket.s_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect to port " + std::to_string(port) + " failed: " + std::to_string(WSAGetLastError()));
        }
        socket.guard();
        return socket;
    }
    void guard() const {
        const DWORD timeout = kGuardMs;
        setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
        setsockopt(s_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    }

    void sendAll(const std::string &bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const int n = ::send(s_, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    // Exactly n bytes; nothing when the peer closes first.
    std::optional<std::string> readExactly(std::size_t n) const {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const int r = ::recv(s_, out.data() + got, static_cast<int>(n - got), 0);
            if (r == 0 || (r < 0 && WSAGetLastError() == WSAECONNRESET)) return std::nullopt;
            if (r < 0) throw std::runtime_error("recv failed or timed out: " + std::to_string(WSAGetLastError()));
            got += static_cast<std::size_t>(r);
        }
        return out;
    }
    // Everything until the peer closes.
    std::string readToEnd() const {
        std::string out;
        std::vector<char> buffer(64 * 1024);
        while (true) {
            const int r = ::recv(s_, buffer.data(), static_cast<int>(buffer.size()), 0);
            if (r == 0) return out;
            if (r < 0) throw std::runtime_error("recv failed or timed out: " + std::to_string(WSAGetLastError()));
            out.append(buffer.data(), static_cast<std::size_t>(r));
        }
    }
    // Whether the peer closed without sending anything more.
    bool closedByPeer() const {
        char byte;
        const int r = ::recv(s_, &byte, 1, 0);
        return r == 0 || (r < 0 && WSAGetLastError() == WSAECONNRESET);
    }

private:
    SOCKET s_;
};

inline std::string bigEndian32(std::uint32_t value) { return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)}; }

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

// A port that was free a moment ago.
inline std::uint16_t freePort() {
    Winsock::ensure();
    Socket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address = loopback(0);
    ::bind(socket.handle(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    int length = sizeof address;
    getsockname(socket.handle(), reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// The command channel's port: OSTREL_COMMAND_PORT, which commandPortForTests() sets once
// to a free port so these tests never meet the native ones on 8965.
inline std::uint16_t commandPort() {
    static const std::uint16_t port = [] {
        if (const char *value = std::getenv("OSTREL_COMMAND_PORT")) return static_cast<std::uint16_t>(std::atoi(value));
        const std::uint16_t chosen = freePort();
        _putenv_s("OSTREL_COMMAND_PORT", std::to_string(chosen).c_str());
        return chosen;
    }();
    return port;
}

inline Socket openCommand(std::uint8_t command, const std::optional<std::string> &argument = std::nullopt) {
    Socket socket = Socket::connectTo(commandPort());
    std::string request(1, char(command));
    if (argument) request += bigEndian32(static_cast<std::uint32_t>(argument->size())) + *argument;
    socket.sendAll(request);
    return socket;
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

// A small HTTP/1.1 server on 127.0.0.1 (or `bindAddress`, host order), one thread per
// connection: GET /blob/<n> returns blob(n), anything else 204. It counts the requests it
// served.
class ThreadedHttpServer {
public:
    explicit ThreadedHttpServer(std::uint32_t bindAddress = INADDR_LOOPBACK) {
        Winsock::ensure();
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = loopback(0);
        address.sin_addr.s_addr = htonl(bindAddress);
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener_, 128) != 0) {
            throw std::runtime_error("HTTP server cannot listen");
        }
        int length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ThreadedHttpServer() {
        stopping_ = true;
        closesocket(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (std::thread &worker : workers_) worker.join();
    }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_; }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void acceptLoop() {
        while (!stopping_) {
            const SOCKET client = ::accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, client] { serve(client); });
        }
    }
    void serve(SOCKET handle) {
        Socket socket(handle);
        socket.guard();
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int r = ::recv(handle, buffer, sizeof buffer, 0);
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
        ::shutdown(handle, SD_SEND);
        while (::recv(handle, buffer, sizeof buffer, 0) > 0) {
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// The ports of the Linux peers that with_core_peers started: "method=port,..." in
// OSTREL_TEST_SS_PORTS (password "pw-" + method) and the TLS server's in OSTREL_TEST_TLS_PORT.
struct Peers {
    std::map<std::string, std::uint16_t> ssPorts;
    std::uint16_t tlsPort = 0;

    static const Peers &get() {
        static const Peers peers = [] {
            Peers out;
            const char *ss = std::getenv("OSTREL_TEST_SS_PORTS");
            const char *tls = std::getenv("OSTREL_TEST_TLS_PORT");
            if (!ss || !tls) throw std::runtime_error("the Linux peers are missing: run this program through tests/ostrel_core/windows/with_core_peers");
            std::stringstream list(ss);
            std::string item;
            while (std::getline(list, item, ',')) {
                const std::size_t equals = item.find('=');
                out.ssPorts[item.substr(0, equals)] = static_cast<std::uint16_t>(std::stoi(item.substr(equals + 1)));
            }
            out.tlsPort = static_cast<std::uint16_t>(std::atoi(tls));
            return out;
        }();
        return peers;
    }
};

inline std::string readFileText(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace nimbra::test
