#pragma once

// Two network namespaces made for one test and removed after it: "client" (where the
// core's TUN runs) and "server" (the far side), joined by a veth pair. The server side
// also holds the outside address 198.51.100.10 (a documentation range), reached from the
// client through its default route over the veth, and where the kernel has IPv6 the same in
// IPv6 (fd77::/64 on the veth, 2001:db8::10 outside). Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace nimbra::test {

inline constexpr const char *kClientVeth = "10.77.0.1";
inline constexpr const char *kServerVeth = "10.77.0.2";
inline constexpr const char *kOutside = "198.51.100.10";
inline constexpr const char *kClientVeth6 = "fd77::1";
inline constexpr const char *kServerVeth6 = "fd77::2";
inline constexpr const char *kOutside6 = "2001:db8::10";

inline int shell(const std::string &command) { return std::system(command.c_str()); }

inline std::string shellOutput(const std::string &command) {
    std::string out;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t size;
        while ((size = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, size);
        ::pclose(pipe);
    }
    return out;
}

class TestNamespaces {
public:
    TestNamespaces() {
        const std::string id = std::to_string(::getpid());
        client_ = "nimbra-c" + id;
        server_ = "nimbra-s" + id;
        const std::string veth = "nv" + id;
        const std::string steps[] = {
            "ip netns add " + client_, "ip netns add " + server_,
            "ip link add " + veth + "c type veth peer name " + veth + "s",
            "ip link set " + veth + "c netns " + client_, "ip link set " + veth + "s netns " + server_,
            "ip -n " + client_ + " addr add " + kClientVeth + "/24 dev " + veth + "c",
            "ip -n " + server_ + " addr add " + kServerVeth + "/24 dev " + veth + "s",
            "ip -n " + client_ + " link set lo up", "ip -n " + server_ + " link set lo up",
            "ip -n " + client_ + " link set " + veth + "c up", "ip -n " + server_ + " link set " + veth + "s up",
            "ip -n " + server_ + " addr add " + std::string(kOutside) + "/32 dev lo",
            "ip -n " + client_ + " route add default via " + kServerVeth,
        };
        for (const std::string &step : steps) {
            if (shell(step + " 2>/dev/null") != 0) {
                failure_ = step;
                return;
            }
        }
        // Without duplicate address detection, so the addresses work at once.
        const std::string ipv6Steps[] = {
            "ip netns exec " + client_ + " sysctl -qw net.ipv6.conf." + veth + "c.accept_dad=0",
            "ip netns exec " + server_ + " sysctl -qw net.ipv6.conf." + veth + "s.accept_dad=0",
            "ip -n " + client_ + " -6 addr add " + kClientVeth6 + "/64 dev " + veth + "c nodad",
            "ip -n " + server_ + " -6 addr add " + kServerVeth6 + "/64 dev " + veth + "s nodad",
            "ip -n " + server_ + " -6 addr add " + std::string(kOutside6) + "/128 dev lo nodad",
            "ip -n " + client_ + " -6 route add default via " + kServerVeth6,
        };
        for (const std::string &step : ipv6Steps) {
            if (shell(step + " 2>/dev/null") != 0) {
                ipv6Failure_ = step;
                return;
            }
        }
    }
    ~TestNamespaces() {
        shell("ip netns del " + client_ + " 2>/dev/null");
        shell("ip netns del " + server_ + " 2>/dev/null");
    }
    // Empty when both namespaces stand; otherwise the step that failed.
    const std::string &failure() const { return failure_; }
    // Empty when IPv6 is set up on both sides; otherwise the step that failed.
    const std::string &ipv6Failure() const { return ipv6Failure_; }
    // One more outside address (IPv4) in the server namespace; false when it cannot be added.
    bool addOutsideAddress(const std::string &address) const {
        return shell("ip -n " + server_ + " addr add " + address + "/32 dev lo 2>/dev/null") == 0;
    }
    const std::string &client() const { return client_; }
    const std::string &server() const { return server_; }
    std::vector<std::string> exec(const std::string &ns) const { return {"ip", "netns", "exec", ns}; }

    // Runs `work` on a thread inside the namespace: the sockets it makes belong there.
    static void runIn(const std::string &ns, const std::function<void()> &work) {
        std::exception_ptr failure;
        std::thread([&] {
            try {
                const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + ns);
                ::close(fd);
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        }).join();
        if (failure) std::rethrow_exception(failure);
    }

private:
    std::string client_;
    std::string server_;
    std::string failure_;
    std::string ipv6Failure_;
};

}  // namespace nimbra::test
