// Bulk download through the core's mixed inbound and its Shadowsocks outbound to
// shadowsocks-libev's ss-server, side by side with the same download through
// shadowsocks-libev's own ss-local and the same ss-server. Everything runs on loopback;
// the rounds alternate so that both paths see the same machine load.
//
//   bench_ostrel_core [MiB per download, default 256] [rounds, default 5]
#include "ostrel_core/ostrel_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The process environment, passed to each spawned child so that ss-server and ss-local inherit it.
extern char **environ;

namespace {

int listenLoopback(std::uint16_t &port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Gets a port number the kernel reports as free by binding to port 0 and closing the socket at
// once.
std::uint16_t freePort() {
    std::uint16_t port = 0;
    ::close(listenLoopback(port));
    return port;
}

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) throw std::runtime_error("connect failed");
    return fd;
}

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of SIGPIPE, and the throw then reports it.
void sendAll(int fd, const void *data, std::size_t size) {
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Loops until exactly size bytes have arrived; a closed connection (0) or an error before that
// throws.
void recvExactly(int fd, void *data, std::size_t size) {
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, bytes, size, 0);
        if (n <= 0) throw std::runtime_error("recv failed");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Answers every request with `size` bytes from one prepared buffer, a thread per client.
class BulkServer {
public:
    // One 1 MiB chunk of 'x' is sent over and over, so any download size needs only that much
    // memory. The accept thread returns when accept fails, which the destructor triggers by
    // shutting down the listener.
    explicit BulkServer(std::size_t size) : size_(size), chunk_(1 << 20, 'x') {
        listener_ = listenLoopback(port_);
        thread_ = std::thread([this] {
            while (true) {
                const int client = ::accept(listener_, nullptr, nullptr);
                if (client < 0) return;
                std::thread([this, client] { serve(client); }).detach();
            }
        });
    }
    ~BulkServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    // Reads until the blank line that ends the request header and ignores the request's contents,
    // then streams size_ bytes in chunks of at most 1 MiB; for example, 256 MiB goes out as 256
    // full chunks. Send errors are swallowed, so a client that hangs up early ends only its own
    // thread.
    void serve(int fd) {
        char buffer[4096];
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // Connection: close lets the client read until the server closes the socket.
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
        try {
            sendAll(fd, header.data(), header.size());
            for (std::size_t left = size_; left > 0;) {
                const std::size_t part = std::min(left, chunk_.size());
                sendAll(fd, chunk_.data(), part);
                left -= part;
            }
        } catch (const std::exception &) {
        }
        ::close(fd);
    }

    std::size_t size_;
    std::string chunk_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::thread thread_;
};

class Child {
public:
    // argv points into args, which lives for the whole constructor, so the pointers stay valid
    // through posix_spawnp, which also searches PATH. The child's descriptors 1 and 2 go to
    // /dev/null, so tool output does not mix with the results table.
    explicit Child(std::vector<std::string> args) {
        std::vector<char *> argv;
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + args[0] + " (install shadowsocks-libev)");
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    // SIGTERM followed by a blocking waitpid, so the child has exited before the destructor
    // returns.
    ~Child() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Waits until a child's port accepts connections (bounded, so a broken child fails).
void awaitPort(std::uint16_t port) {
    // Up to 500 tries 10 ms apart, about 5 s plus connect time, before throwing.
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        if (up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("port " + std::to_string(port) + " never opened");
}

// One download through a SOCKS5 proxy; returns MiB/s.
double download(std::uint16_t proxyPort, std::uint16_t webPort, std::size_t size) {
    // Timing starts before the SOCKS handshake, so the rate includes connection setup and
    // negotiation as well as the transfer.
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectLoopback(proxyPort);
    // SOCKS5 greeting: version 5, one method, no authentication. The two-byte answer is read, but
    // the method it chooses is not checked.
    sendAll(fd, "\x05\x01\x00", 3);
    unsigned char choice[2];
    recvExactly(fd, choice, 2);
    const unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(webPort >> 8),
                                       static_cast<unsigned char>(webPort & 0xff)};
    sendAll(fd, request, sizeof request);
    unsigned char reply[10];
    // The reply is read as exactly ten bytes, the size of a reply with an IPv4 bound address; byte
    // 1 is the status, and 0 means success.
    recvExactly(fd, reply, sizeof reply);
    if (reply[1] != 0) throw std::runtime_error("proxy refused the connection");
    const std::string get = "GET /bulk HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    sendAll(fd, get.data(), get.size());
    std::vector<char> buffer(256 * 1024);
    // received also counts the HTTP response header, so the check below requires only at least
    // size bytes in total.
    std::size_t received = 0;
    ssize_t n;
    while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) received += static_cast<std::size_t>(n);
    ::close(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (received < size) throw std::runtime_error("download cut short");
    // The rate uses the requested size, not the bytes received: 256 MiB in 0.5 s gives 512 MiB/s.
    return static_cast<double>(size) / (1 << 20) / seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // For an even count this is the upper middle value: with four values, the third smallest.
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // The shift turns MiB into bytes: 256 gives 268,435,456.
    const std::size_t size = mib << 20;
    try {
        // Keep the fixed command port free for a client that may be running.
        const std::string commandPort = std::to_string(freePort());
        setenv("OSTREL_COMMAND_PORT", commandPort.c_str(), 1);
        // The directory name includes the process id, so runs in parallel do not share it; it is
        // removed only on the success path.
        const auto base = std::filesystem::temp_directory_path() / ("bench-ostrel-" + std::to_string(getpid()));
        std::filesystem::create_directories(base);
        // A non-null return is taken as an error message and thrown.
        if (char *error = setup(base.c_str(), base.c_str(), "/tmp")) throw std::runtime_error(error);

        // One web server serves every method and every round.
        BulkServer web(size);
        std::printf("%-24s %12s %12s %8s\n", "method", "core MiB/s", "ss-local", "ratio");
        for (const std::string method : {"chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm"}) {
            // Three fresh ports per method: ss-server, ss-local's SOCKS listener and the core's
            // mixed inbound.
            const std::uint16_t ssPort = freePort();
            const std::uint16_t localPort = freePort();
            const std::uint16_t mixedPort = freePort();
            // Both Child objects are destroyed at the end of each loop pass, which stops the
            // processes before the next method starts.
            Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "bench", "-m", method});
            Child local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-l", std::to_string(localPort), "-b",
                         "127.0.0.1", "-k", "bench", "-m", method});
            // All traffic goes from the mixed inbound on mixedPort to one Shadowsocks outbound
            // aimed at the same ss-server, with the same method and password that ss-local uses.
            const nlohmann::json config = {
                {"log", {{"level", "warn"}}},
                {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixedPort}}}},
                {"outbounds", {{{"type", "shadowsocks"}, {"tag", "ss"}, {"server", "127.0.0.1"}, {"server_port", ssPort},
                                {"method", method}, {"password", "bench"}}}},
                {"route", {{"final", "ss"}}}};
            if (char *error = startJson(config.dump().c_str(), 0)) throw std::runtime_error(error);
            // Only the two children's ports are awaited; the core's mixed port is used as soon as
            // startJson returns without an error.
            awaitPort(ssPort);
            awaitPort(localPort);
            // One untimed download per path first, so neither path's first timed round pays
            // start-up costs.
            download(mixedPort, web.port(), size);  // warm-up
            download(localPort, web.port(), size);
            std::vector<double> core, reference;
            // Each round times the core and then ss-local back to back, so both see the same load.
            for (int round = 0; round < rounds; ++round) {
                core.push_back(download(mixedPort, web.port(), size));
                reference.push_back(download(localPort, web.port(), size));
            }
            // Whatever stop returns is released with std::free; unlike setup and startJson, it is
            // not checked as an error.
            std::free(stop());
            // A ratio below 100% means the core was slower than ss-local for this method.
            const double ratio = median(core) / median(reference);
            std::printf("%-24s %12.1f %12.1f %7.0f%%\n", method.c_str(), median(core), median(reference), ratio * 100);
        }
        std::filesystem::remove_all(base);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_ostrel_core: %s\n", error.what());
        return 1;
    }
    return 0;
}
