// The core's TUN inbound against its mixed inbound, side by side in one run. Network
// namespaces made here: "client" runs the core (its own process, as the client runs it)
// with a TUN inbound routing the namespace through it and a mixed inbound on 127.0.0.1;
// "server", joined by a veth pair, runs ss-server (aes-256-gcm) and plain TCP sources of
// bytes. Both paths go through the same core, configuration and ss-server; the rounds
// alternate so that both see the same machine load. A socket with the core's bypass mark
// gives the direct figures over the veth (no core) for reference.
//
//   bench_tun [MiB per download, default 256] [rounds, default 3]     (needs root)
//
// Figures: download throughput and its ratio (PASS at 70 % of the mixed path or more,
// printed, not enforced) with the core process's CPU time per GiB, which machine load
// disturbs less; time to the target's first byte over 200 connects (the core answers a SYN
// itself, so connect() alone proves nothing); the core process's VmRSS with 1,000 TUN
// connections open.
#include "netns_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawnp so the core and ss-server inherit this process's environment.
extern char **environ;

namespace {

using nimbra::test::kClientVeth;
using nimbra::test::kOutside;
using nimbra::test::kServerVeth;
using nimbra::test::TestNamespaces;
using Clock = std::chrono::steady_clock;

constexpr const char *kMethod = "aes-256-gcm";
constexpr const char *kPassword = "bench-tun";
// Shared by ss-server's -p option and the core's shadowsocks outbound.
constexpr std::uint16_t kSsPort = 8388;
// BulkSource port, reached by downloads on all three paths.
constexpr std::uint16_t kBulkPort = 5001;
// HelloServer port, used by the first-byte timings and the held connections.
constexpr std::uint16_t kHelloPort = 5002;
// The mixed inbound's listen port, also the one socksConnect dials on 127.0.0.1.
constexpr std::uint16_t kMixedPort = 2080;
// The mark of the core's own sockets, which its routing rules send around the tunnel.
constexpr std::uint32_t kBypassMark = 0x2022;
// Per path; with 200 samples the p99 is the value at sorted index 197.
constexpr int kConnects = 200;
// Also sets the open-file minimum main checks: four times this, 4,000.
constexpr int kHeldConnections = 1000;
// Bounds a broken path: no socket call of the run waits longer.
constexpr int kGuardSeconds = 30;

// A move-only owner of one descriptor; declaring the moves removes the implicit copies, so no
// descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swapping hands the old descriptor to the moved-from object, whose destructor closes it.
    Fd &operator=(Fd &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    // -1 marks an empty holder, so nothing is closed.
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in endpoint(const char *host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

Fd connectTo(const char *host, std::uint16_t port, std::uint32_t mark = 0) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // With both timeouts set, a stalled send or recv returns -1 after 30 s, which sendAll and
    // recvExactly turn into exceptions.
    const timeval guard{kGuardSeconds, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    // Zero means no mark; setting SO_MARK needs root, which main checks first.
    if (mark && setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) throw std::runtime_error("SO_MARK refused");
    const sockaddr_in address = endpoint(host, port);
    // A failed socket() also ends here, as connect on descriptor -1 fails and throws with its
    // errno text.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("connect to ") + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
    }
    return fd;
}

void sendAll(int fd, const void *data, std::size_t size) {
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer give an error rather than a SIGPIPE that would end the
        // benchmark.
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        // Partial sends are resumed by the loop; only zero or an error throws.
        if (n <= 0) throw std::runtime_error("send failed");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

void recvExactly(int fd, void *data, std::size_t size) {
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, bytes, size, 0);
        // Zero means the peer closed before `size` bytes arrived, which also throws.
        if (n <= 0) throw std::runtime_error("recv failed or timed out");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

Fd listenOn(const char *host, std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    // Lets a new run bind the ports while sockets of an earlier run are still in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = endpoint(host, port);
    // The backlog of 4096 leaves room for the 1,000 held connections arriving faster than they are
    // accepted.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || ::listen(fd.get(), 4096) != 0) {
        throw std::runtime_error(std::string("cannot listen on ") + host + ":" + std::to_string(port));
    }
    return fd;
}

// Sends `size` bytes to every connection, then closes it; a thread per connection.
class BulkSource {
public:
    // One 1 MiB chunk is resent until `size` bytes are out: 256 MiB takes 256 sends; the members
    // are initialised before the accept thread starts.
    BulkSource(const char *host, std::uint16_t port, std::size_t size) : size_(size), chunk_(1 << 20, 'x'), listener_(listenOn(host, port)) {
        thread_ = std::thread([this] {
            while (true) {
                // Fails once the destructor shuts the listener down, which ends the accept thread.
                const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                // Each connection's thread is detached; when serve returns the Fd closes the
                // socket, and that end of stream is what download reads up to.
                std::thread([this, client] { serve(Fd(client)); }).detach();
            }
        });
    }
    ~BulkSource() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }

private:
    void serve(Fd fd) {
        try {
            for (std::size_t left = size_; left > 0;) {
                const std::size_t part = std::min(left, chunk_.size());
                sendAll(fd.get(), chunk_.data(), part);
                left -= part;
            }
        } catch (const std::exception &) {
        }
    }

    std::size_t size_;
    std::string chunk_;
    Fd listener_;
    std::thread thread_;
};

// Says one byte to each connection at once and keeps it open until the peer closes.
class HelloServer {
public:
    HelloServer(const char *host, std::uint16_t port) : listener_(listenOn(host, port)) {
        // The pipe is the wake-up channel: the destructor writes to it to end the poll loop.
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~HelloServer() {
        // A failed write would leave poll waiting forever and join hanging, so the process aborts.
        if (::write(wake_[1], "x", 1) != 1) std::abort();
        thread_.join();
        // Clients are closed only after the thread has joined, so the loop is no longer touching
        // them.
        for (int fd : clients_) ::close(fd);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

private:
    void run() {
        std::vector<pollfd> polled;
        while (true) {
            // Rebuilt every turn: index 0 is the wake pipe, 1 the listener, and 2 onwards the
            // clients in clients_ order.
            polled.assign({{wake_[0], POLLIN, 0}, {listener_.get(), POLLIN, 0}});
            for (int fd : clients_) polled.push_back({fd, POLLIN, 0});
            ::poll(polled.data(), polled.size(), -1);
            if (polled[0].revents) return;
            std::vector<int> open;
            for (std::size_t i = 2; i < polled.size(); ++i) {
                char byte;
                // A readable client that reports end of stream or an error is closed; a client
                // that sent data keeps its connection and the byte is discarded.
                if (polled[i].revents && ::recv(polled[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    ::close(polled[i].fd);
                } else {
                    open.push_back(polled[i].fd);
                }
            }
            // clients_ is touched only by this thread until the destructor has joined it.
            clients_ = std::move(open);
            if (polled[1].revents & POLLIN) {
                const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                // The "!" sent right after accept is the first byte that firstByte and the held
                // connections wait for; a client that cannot take it is dropped.
                if (client >= 0 && ::send(client, "!", 1, MSG_NOSIGNAL) == 1) {
                    clients_.push_back(client);
                } else if (client >= 0) {
                    ::close(client);
                }
            }
        }
    }

    Fd listener_;
    int wake_[2] = {-1, -1};
    std::vector<int> clients_;
    std::thread thread_;
};

// A child process, stopped with SIGTERM at the latest when it goes out of scope. Its
// output is kept when asked for (it must then be read, or a chatty child blocks).
class Process {
public:
    // Arguments are taken by value so argv can point into strings this constructor owns.
    Process(std::vector<std::string> args, bool keepOutput) {
        int out[2] = {-1, -1};
        if (keepOutput && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<char *> argv;
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (keepOutput) {
            // Standard output and error share the pipe's write end; the duplicated descriptors
            // lose close-on-exec and so survive into the child.
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        } else {
            // Without kept output both streams go to /dev/null, so the child can never block on a
            // full pipe.
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        // Searches PATH for argv[0] and returns an error number rather than setting errno.
        const int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write end so read returns 0 once the child exits.
        if (keepOutput) ::close(out[1]);
        // Stays -1 when the output is not kept.
        output_ = out[0];
        if (failed) throw std::runtime_error("cannot start " + args[0]);
    }
    ~Process() {
        // SIGTERM, then reaping the child, so it cannot outlive the object.
        terminate();
        ::waitpid(pid_, nullptr, 0);
        if (output_ >= 0) ::close(output_);
    }
    pid_t pid() const { return pid_; }
    void terminate() { ::kill(pid_, SIGTERM); }
    // Reads output until a line holds `marker` and returns what follows it on the line;
    // nothing when the process ends or stays silent for the guard time first.
    std::optional<std::string> lineWith(const std::string &marker) {
        while (true) {
            // The search starts after the last returned line, so repeated markers match successive
            // lines; a marker whose line has no newline yet waits for more output.
            if (const std::size_t at = text_.find(marker, scanned_); at != std::string::npos) {
                const std::size_t end = text_.find('\n', at);
                if (end != std::string::npos) {
                    scanned_ = end + 1;
                    return text_.substr(at + marker.size(), end - at - marker.size());
                }
            }
            pollfd wait{output_, POLLIN, 0};
            char buffer[4096];
            // Thirty seconds of silence, or a poll error, give no result.
            if (::poll(&wait, 1, kGuardSeconds * 1000) <= 0) return std::nullopt;
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            // End of stream: the child has exited or closed its output.
            if (n <= 0) return std::nullopt;
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Everything read so far, for error messages.
    const std::string &output() const { return text_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string text_;
    std::size_t scanned_ = 0;
};

// The kibibytes of VmRSS in /proc/PID/status.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // In a line such as "VmRSS:   51200 kB", stol skips the spaces after the first six
        // characters and stops at " kB".
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

// The CPU seconds a process has used so far, user and system.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it do not.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // Fields are counted from 3; field 14 is user time and 15 system time, both in clock ticks.
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    // Ticks over the tick rate give seconds: 150 ticks at 100 per second are 1.5 s.
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A SOCKS5 CONNECT through the mixed inbound to host:port.
Fd socksConnect(const char *host, std::uint16_t port) {
    Fd fd = connectTo("127.0.0.1", kMixedPort);
    // The SOCKS5 greeting: version 5, one method, no authentication; the two-byte choice is read
    // but not checked.
    sendAll(fd.get(), "\x05\x01\x00", 3);
    unsigned char choice[2];
    recvExactly(fd.get(), choice, 2);
    // Version 5, CONNECT, reserved, IPv4 address type, four address bytes filled next, then the
    // port big-endian: 5001 becomes 0x13, 0x89.
    unsigned char request[10] = {5, 1, 0, 1, 0, 0, 0, 0, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)};
    inet_pton(AF_INET, host, request + 4);
    sendAll(fd.get(), request, sizeof request);
    unsigned char reply[10];
    // A reply with an IPv4 bound address is exactly 10 bytes; byte 1 is the status, 0 meaning
    // success.
    recvExactly(fd.get(), reply, sizeof reply);
    if (reply[1] != 0) throw std::runtime_error("the mixed inbound refused the connection");
    return fd;
}

enum class Path { Tun, Mixed, Direct };

// TUN is a plain connect that the namespace's routes send through the tunnel, mixed goes by SOCKS5
// to the loopback inbound, and direct uses the bypass mark to reach the veth without the core.
Fd connectVia(Path path, std::uint16_t port) {
    switch (path) {
    case Path::Tun: return connectTo(kOutside, port);
    case Path::Mixed: return socksConnect(kOutside, port);
    case Path::Direct: return connectTo(kOutside, port, kBypassMark);
    }
    // Reached only by a value outside the three enumerators.
    throw std::logic_error("path");
}

struct Download {
    double mibPerSecond = 0;
    double coreCpuSeconds = 0;
};

// One whole download: MiB/s from the start of the connect to the last byte, and the CPU
// time the core's process spent meanwhile.
Download download(Path path, std::size_t size, pid_t core) {
    // Read before the connect, so the core's work on the handshake is counted too.
    const double cpuBefore = cpuSeconds(core);
    const auto start = Clock::now();
    Fd fd = connectVia(path, kBulkPort);
    std::vector<char> buffer(256 * 1024);
    std::size_t received = 0;
    ssize_t n;
    while ((n = ::recv(fd.get(), buffer.data(), buffer.size(), 0)) > 0) received += static_cast<std::size_t>(n);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (received != size) throw std::runtime_error("download cut short at " + std::to_string(received) + " bytes");
    // For example 256 MiB received in 2.0 s is 128 MiB/s.
    return {static_cast<double>(size) / (1 << 20) / seconds, cpuSeconds(core) - cpuBefore};
}

// Microseconds from the connect's start to the target's first byte.
double firstByte(Path path) {
    // The time includes the connect and, on the mixed path, the SOCKS5 exchange.
    const auto start = Clock::now();
    Fd fd = connectVia(path, kHelloPort);
    char byte;
    recvExactly(fd.get(), &byte, 1);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Takes a copy, so the caller's order is kept, and needs at least one value.
double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    // Nearest rank, rounded: the median of 3 values is index 1, the p99 of 200 is index 197.
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

nlohmann::json coreConfig() {
    // A TUN inbound with automatic, strict routes and a mixed inbound on loopback, both led to the
    // only outbound, shadowsocks to ss-server over the veth, since the final route is the proxy.
    return {{"log", {{"level", "warn"}}},
            {"inbounds",
             {{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "nimbra-tun"}, {"address", {"172.19.0.1/30"}},
               {"mtu", 1400}, {"auto_route", true}, {"strict_route", true}, {"stack", "system"}},
              {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", kMixedPort}}}},
            {"outbounds", {{{"type", "shadowsocks"}, {"tag", "proxy"}, {"server", kServerVeth}, {"server_port", kSsPort},
                            {"method", kMethod}, {"password", kPassword}}}},
            {"route", {{"final", "proxy"}}}};
}

struct Figures {
    // Medians over the rounds, in MiB/s.
    double tunMiBs = 0, mixedMiBs = 0, directMiBs = 0;
    // Medians of core CPU seconds per GiB downloaded.
    double tunCpuPerGiB = 0, mixedCpuPerGiB = 0;
    // Microseconds to first byte, one sample per connect.
    std::vector<double> tunUs, mixedUs, directUs;
    // KiB, as read from /proc.
    long rssStarted = 0, rssBefore = 0, rssHeld = 0;
};

void print(const Figures &f) {
    // TUN over mixed throughput; the table, the ratio column and the verdict all use it.
    const double ratio = f.tunMiBs / f.mixedMiBs;
    std::printf("\n%-40s %12s %12s %12s %8s\n", "", "TUN", "mixed", "direct", "TUN/mixed");
    std::printf("%-40s %12.1f %12.1f %12.1f %7.0f%%\n", "download, MiB/s (median)", f.tunMiBs, f.mixedMiBs, f.directMiBs, ratio * 100);
    std::printf("%-40s %12.2f %12.2f %12s %7.0f%%\n", "core CPU seconds per GiB (median)", f.tunCpuPerGiB, f.mixedCpuPerGiB, "-",
                f.tunCpuPerGiB / f.mixedCpuPerGiB * 100);
    const double tunMedian = percentile(f.tunUs, 0.5), mixedMedian = percentile(f.mixedUs, 0.5), directMedian = percentile(f.directUs, 0.5);
    const double tunP99 = percentile(f.tunUs, 0.99), mixedP99 = percentile(f.mixedUs, 0.99);
    std::printf("%-40s %12.0f %12.0f %12.0f %7.0f%%\n", "first byte after connect, us (median)", tunMedian, mixedMedian, directMedian,
                tunMedian / mixedMedian * 100);
    std::printf("%-40s %12.0f %12.0f %12.0f %7.0f%%\n", "first byte after connect, us (p99)", tunP99, mixedP99, percentile(f.directUs, 0.99),
                tunP99 / mixedP99 * 100);
    // What each path adds to the direct median, a cost of the core alone.
    std::printf("%-40s %12.0f %12.0f %12s\n", "added over direct, us (median)", tunMedian - directMedian, mixedMedian - directMedian, "-");
    std::printf("%-40s %12.1f\n", "core VmRSS, MiB: started", f.rssStarted / 1024.0);
    std::printf("%-40s %12.1f\n", "core VmRSS, MiB: before the connections", f.rssBefore / 1024.0);
    std::printf("%-40s %12.1f\n", "core VmRSS, MiB: 1,000 TUN connections", f.rssHeld / 1024.0);
    // Growth across the held connections over their count: 20,480 KiB more is about 20.5 KiB each.
    std::printf("%-40s %12.1f\n", "core VmRSS per held connection, KiB",
                static_cast<double>(f.rssHeld - f.rssBefore) / kHeldConnections);
    // Only printed; the exit status does not depend on it.
    std::printf("\nTUN throughput %.0f%% of the mixed inbound's: %s (needs 70%%)\n", ratio * 100, ratio >= 0.7 ? "PASS" : "FAIL");
}

}  // namespace

int main(int argc, char **argv) {
    // MiB per download; it is shifted left by 20 into bytes where used.
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    // At least one round, whatever the argument says.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // Root is needed for the namespaces, the TUN device and SO_MARK.
    if (::geteuid() != 0 || !std::filesystem::exists("/dev/net/tun")) {
        std::fprintf(stderr, "bench_tun: needs root and /dev/net/tun (it makes network namespaces and a TUN device); "
                             "run it as: sudo %s\n", argv[0]);
        return 2;
    }
    // A thousand connections take three descriptors each in this process and two in the
    // core and ss-server, which inherit the limit.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // The soft limit is raised to the hard limit, which the children inherit.
    files.rlim_cur = files.rlim_max;
    // 4 × 1,000 = 4,000 descriptors are required; a failed setrlimit stops the run too.
    if (files.rlim_cur < 4 * kHeldConnections || ::setrlimit(RLIMIT_NOFILE, &files) != 0) {
        std::fprintf(stderr, "bench_tun: the open-file limit (%lu) is too low for %d connections\n",
                     static_cast<unsigned long>(files.rlim_max), kHeldConnections);
        return 2;
    }
    try {
        // Declared first, so it is destroyed last, after ss-server and the sources.
        TestNamespaces spaces;
        if (!spaces.failure().empty()) throw std::runtime_error("cannot make the namespaces: " + spaces.failure());

        std::unique_ptr<BulkSource> bulk;
        std::unique_ptr<HelloServer> hello;
        // The sources' sockets are made inside the server namespace and stay there, though their
        // threads run on afterwards.
        TestNamespaces::runIn(spaces.server(), [&] {
            bulk = std::make_unique<BulkSource>(kOutside, kBulkPort, mib << 20);
            hello = std::make_unique<HelloServer>(kOutside, kHelloPort);
        });
        // The exec prefix for the server namespace, then ss-server; -n hands it the hard file
        // limit.
        std::vector<std::string> ssArgs = spaces.exec(spaces.server());
        ssArgs.insert(ssArgs.end(), {"ss-server", "-s", kServerVeth, "-p", std::to_string(kSsPort), "-k", kPassword, "-m", kMethod,
                                     "-n", std::to_string(files.rlim_max)});
        Process ss(ssArgs, false);
        TestNamespaces::runIn(spaces.client(), [&] {
            // Retries for about five seconds (attempts 0 to 501, 10 ms apart); the core is not
            // running yet, so this connect goes straight over the veth.
            for (int attempt = 0;; ++attempt) {
                try {
                    connectTo(kServerVeth, kSsPort);
                    return;
                } catch (const std::exception &) {
                    if (attempt > 500) throw std::runtime_error("ss-server never listened (is shadowsocks-libev installed?)");
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });

        // The process id keeps concurrent runs from sharing a directory.
        const auto base = std::filesystem::temp_directory_path() / ("bench-tun-" + std::to_string(::getpid()));
        std::filesystem::create_directories(base);
        std::ofstream(base / "config.json") << coreConfig().dump();
        std::vector<std::string> coreArgs = spaces.exec(spaces.client());
        // The runner and library come from build macros, followed by the working directory, the
        // format and the configuration path.
        coreArgs.insert(coreArgs.end(), {OSTREL_CORE_RUNNER, OSTREL_CORE_LIBRARY, base.string(), "json", (base / "config.json").string()});
        Figures figures;
        {
            // A block of its own, so the core is stopped and reaped before its directory is
            // removed.
            Process core(coreArgs, true);
            const auto started = core.lineWith("started: ");
            // "started: " with nothing after it is success; any text after it is the error, and
            // with no such line the whole output is reported.
            if (!started || !started->empty()) {
                throw std::runtime_error("the core did not start: " + started.value_or(core.output()));
            }
            // The baseline right after start, before any traffic.
            figures.rssStarted = residentKiB(core.pid());
            std::printf("bench_tun: %zu MiB per download, %d rounds, %s; core in namespace %s (pid %d), ss-server and the "
                        "sources in %s\n", mib, rounds, kMethod, spaces.client().c_str(), core.pid(), spaces.server().c_str());
            // Flushed so progress shows at once even when stdout is a pipe.
            std::fflush(stdout);

            TestNamespaces::runIn(spaces.client(), [&] {
                // One download per path first, discarded, so the timed rounds start warm.
                for (Path path : {Path::Tun, Path::Mixed, Path::Direct}) download(path, mib << 20, core.pid());  // warm-up
                std::vector<double> tun, mixed, direct, tunCpu, mixedCpu;
                // The GiB in one download: 256 MiB is 0.25.
                const double gib = static_cast<double>(mib) / 1024;
                for (int round = 0; round < rounds; ++round) {
                    // The order within every round is TUN, mixed, direct, so each path meets the
                    // same machine load.
                    const Download viaTun = download(Path::Tun, mib << 20, core.pid());
                    const Download viaMixed = download(Path::Mixed, mib << 20, core.pid());
                    const Download viaDirect = download(Path::Direct, mib << 20, core.pid());
                    tun.push_back(viaTun.mibPerSecond);
                    mixed.push_back(viaMixed.mibPerSecond);
                    direct.push_back(viaDirect.mibPerSecond);
                    // Normalised per GiB: 0.5 s over 256 MiB is 2.0 s per GiB.
                    tunCpu.push_back(viaTun.coreCpuSeconds / gib);
                    mixedCpu.push_back(viaMixed.coreCpuSeconds / gib);
                    std::printf("  round %d: TUN %.1f, mixed %.1f, direct %.1f MiB/s; core CPU %.2f s (TUN), %.2f s (mixed)\n",
                                round + 1, tun.back(), mixed.back(), direct.back(), viaTun.coreCpuSeconds, viaMixed.coreCpuSeconds);
                    std::fflush(stdout);
                }
                // With three rounds the median is the middle value.
                figures.tunMiBs = percentile(tun, 0.5);
                figures.mixedMiBs = percentile(mixed, 0.5);
                figures.directMiBs = percentile(direct, 0.5);
                figures.tunCpuPerGiB = percentile(tunCpu, 0.5);
                figures.mixedCpuPerGiB = percentile(mixedCpu, 0.5);

                // The three paths alternate within every iteration, again sharing the load.
                for (int i = 0; i < kConnects; ++i) {
                    figures.tunUs.push_back(firstByte(Path::Tun));
                    figures.mixedUs.push_back(firstByte(Path::Mixed));
                    figures.directUs.push_back(firstByte(Path::Direct));
                }

                // Measured after all the traffic, right before the connections are held.
                figures.rssBefore = residentKiB(core.pid());
                std::vector<Fd> held;
                for (int i = 0; i < kHeldConnections; ++i) {
                    // Each waits for its byte, proving the core reached the target, and stays open
                    // in `held` until this lambda returns.
                    held.push_back(connectVia(Path::Tun, kHelloPort));
                    char byte;
                    recvExactly(held.back().get(), &byte, 1);
                }
                // Read while all 1,000 connections are still open.
                figures.rssHeld = residentKiB(core.pid());
            });
            // Signalled here so the stop report can still be read; the destructor sends SIGTERM
            // again and reaps the process.
            core.terminate();
            // No line within the guard time means nothing is printed; text after the marker is
            // passed on as what the core said.
            if (const auto stopped = core.lineWith("stopped: ")) {
                if (!stopped->empty()) std::fprintf(stderr, "bench_tun: the core's stop said: %s\n", stopped->c_str());
            }
        }
        // Runs only after the core has exited at the end of the block above.
        std::filesystem::remove_all(base);
        // The table is printed after the core is gone, from the figures the lambda filled.
        print(figures);
    } catch (const std::exception &error) {
        // Runtime failures exit with 1, unmet preconditions with 2.
        std::fprintf(stderr, "bench_tun: %s\n", error.what());
        return 1;
    }
    return 0;
}
