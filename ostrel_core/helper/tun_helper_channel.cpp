/*
 * Moves single frames over the helper's sequenced-packet socket, each frame optionally carrying
 * one descriptor through SCM_RIGHTS. UniqueFd owns a descriptor and closes it on reset or
 * destruction. sendFrame builds one sendmsg call and attaches a control message only when it is
 * given a descriptor. receiveFrame can first wait with poll. It then reads one message into a
 * buffer one byte larger than kMaxFrame, keeps the first received descriptor and closes any
 * others. It marks the result malformed when anything was truncated, oversized or doubled.
 */
#include "tun_helper_channel.h"

#include "tun_helper_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nimbra::ostrel::tunhelper {

// Closes the held descriptor before taking the new one. reset() with no argument just empties the
// object.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool sendFrame(int socket, std::span<const std::uint8_t> frame, int fd) {
    // iovec wants a non-const pointer; sendmsg only reads the buffer.
    iovec vector{const_cast<std::uint8_t *>(frame.data()), frame.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // Room for exactly one descriptor. Without one, msg_control stays null and no control message
    // is sent.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    for (;;) {
        // MSG_NOSIGNAL: a peer that died must not kill this process with SIGPIPE.
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        // Any count other than the full frame size is reported as failure.
        if (sent >= 0) return static_cast<std::size_t>(sent) == frame.size();
        // Only EINTR is retried. Any other error, such as EPIPE from a closed peer, gives false.
        if (errno != EINTR) return false;
    }
}

Received receiveFrame(int socket, int timeoutMs) {
    Received out;
    // A negative timeout skips poll, so recvmsg blocks until a message or close.
    if (timeoutMs >= 0) {
        pollfd waiting{socket, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            out.timedOut = true;
            return out;
        }
        // A poll failure other than EINTR is treated like a closed peer.
        if (ready < 0) {
            out.closed = true;
            return out;
        }
    }
    // One byte more than a frame may hold, so that an oversized one shows as truncated.
    out.frame.resize(kMaxFrame + 1);
    iovec vector{out.frame.data(), out.frame.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // Room for four descriptors, so a sender attaching a few extras has them delivered and closed
    // below. More than fit sets MSG_CTRUNC, and the frame is then marked malformed.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t size;
    do {
        // MSG_CMSG_CLOEXEC keeps received descriptors from being inherited across exec.
        size = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (size < 0 && errno == EINTR);
    // Zero is the peer's orderly close; a negative value is an error. Both report closed with an
    // empty frame.
    if (size <= 0) {
        out.closed = true;
        out.frame.clear();
        return out;
    }
    out.frame.resize(static_cast<std::size_t>(size));
    int descriptors = 0;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            // The first descriptor is kept and every extra one is closed at once, so none leak.
            if (++descriptors == 1) out.fd.reset(fd);
            else ::close(fd);
        }
    }
    // A malformed frame also loses its descriptor, while its bytes stay in frame.
    if (descriptors > 1 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || out.frame.size() > kMaxFrame) {
        out.malformed = true;
        out.fd.reset();
    }
    return out;
}

}  // namespace nimbra::ostrel::tunhelper
