#pragma once

// The calling thread moved into a network namespace of its own (nothing in it but a
// loopback that is down), and back on destruction. Needs root (CAP_SYS_ADMIN).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nimbra::test {

class FreshNetworkNamespace {
public:
    FreshNetworkNamespace() {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            failure_ = std::string("cannot keep the current network namespace: ") + std::strerror(errno);
        } else if (::unshare(CLONE_NEWNET) != 0) {
            failure_ = std::string("cannot create a network namespace (root or CAP_SYS_ADMIN needed): ") + std::strerror(errno);
        } else {
            entered_ = true;
        }
    }
    ~FreshNetworkNamespace() {
        if (entered_ && ::setns(original_, CLONE_NEWNET) != 0) {
            // Later tests would run in this namespace instead of the machine's.
            std::fprintf(stderr, "cannot return to the original network namespace: %s\n", std::strerror(errno));
            std::abort();
        }
        if (original_ >= 0) ::close(original_);
    }
    FreshNetworkNamespace(const FreshNetworkNamespace &) = delete;
    FreshNetworkNamespace &operator=(const FreshNetworkNamespace &) = delete;

    // Empty once the thread is in the new namespace; otherwise why it is not.
    const std::string &failure() const { return failure_; }

private:
    int original_ = -1;
    bool entered_ = false;
    std::string failure_;
};

}  // namespace nimbra::test
