#pragma once

// Frames of the TUN helper's protocol over its SOCK_SEQPACKET socket pair, each with at
// most one file descriptor beside it (SCM_RIGHTS): the device going to the core, a socket
// to mark going to the helper.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace nimbra::ostrel::tunhelper {

// Owns a file descriptor; -1 when empty.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct Received {
    std::vector<std::uint8_t> frame;
    UniqueFd fd;
    bool closed = false;      // the peer is gone (or the socket failed)
    bool timedOut = false;
    bool malformed = false;   // larger than a frame may be, or more than one descriptor
};

// Sends one frame, with `fd` beside it when it is >= 0. False when the peer is gone.
bool sendFrame(int socket, std::span<const std::uint8_t> frame, int fd = -1);
// The next frame; waits at most `timeoutMs` (-1: for as long as it takes).
Received receiveFrame(int socket, int timeoutMs = -1);

}  // namespace nimbra::ostrel::tunhelper
