/*
 * Runs the TUN mode's network administration through a separate helper process. startTunHelper
 * forks and execs it, directly or through pkexec, with one end of a seqpacket socket pair on
 * descriptor 3. HelperTunSystem then sends one request frame at a time and waits for its answer
 * under a mutex. The helper is started on first use and greeted with Hello to learn whether it
 * holds CAP_NET_ADMIN, and a failed start is remembered so that it is not tried again. A helper
 * that is lost is stopped and reaped off the caller's thread, and findTunHelper prefers a helper
 * file that carries the capability.
 */
#include "tun_helper_client.h"

#include "log.h"
#include "socket_mark.h"
#include "tun_device_linux.h"
#include "tun_helper_channel.h"
#include "tun_helper_protocol.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace nimbra::ostrel {

namespace {

using tunhelper::Answer;
using tunhelper::Operation;
using tunhelper::Request;
using tunhelper::Status;
using tunhelper::UniqueFd;

// Used for every exchange except a Hello sent through pkexec.
constexpr int kAnswerTimeoutMs = 15'000;
// Through pkexec the user may first have to type a password.
constexpr int kPkexecHelloTimeoutMs = 120'000;

std::string errnoText(int error) { return std::strerror(error); }

bool isRegularFile(const std::filesystem::path &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Whether the file's capability set grants CAP_NET_ADMIN on exec (setcap cap_net_admin+ep).
bool fileCarriesNetAdmin(const std::filesystem::path &path) {
    // Large enough for the revision 2 and 3 layouts. Fewer than 8 bytes, which includes the -1 for
    // an absent attribute, leaves no room for the magic word and the first permitted word.
    std::array<std::uint8_t, 32> data{};
    const ssize_t size = ::getxattr(path.c_str(), "security.capability", data.data(), data.size());
    if (size < 8) return false;
    auto le32 = [&](std::size_t at) {
        return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 | std::uint32_t(data[at + 3]) << 24;
    };
    const std::uint32_t magic = le32(0);
    const std::uint32_t revision = magic & VFS_CAP_REVISION_MASK;
    if (revision != VFS_CAP_REVISION_2 && revision != VFS_CAP_REVISION_3) return false;
    // CAP_NET_ADMIN is below 32, so its bit lies in the low permitted word at offset 4, and the
    // effective flag in the magic word is also required.
    return (magic & VFS_CAP_FLAGS_EFFECTIVE) && (le32(4) & (1u << CAP_NET_ADMIN));
}

// The file this code was loaded from: libostrel_core.so, or a program the core is built into.
std::filesystem::path ownFile() {
    Dl_info info{};
    // dladdr on one of this file's functions names the object that holds the code. Only an
    // absolute name is used; otherwise the executable's path is taken, which is an empty path when
    // the link cannot be read.
    if (::dladdr(reinterpret_cast<const void *>(&findTunHelper), &info) && info.dli_fname && info.dli_fname[0] == '/')
        return info.dli_fname;
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/self/exe", ignored);
}

void closeFrom(int first) {
    // Where close_range is unavailable, the loop closes descriptors one by one, but only up to
    // 4096.
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
    for (int fd = first; fd < 4096; ++fd) ::close(fd);
}

// Waits for the helper's end off the caller's thread: it first removes its routes.
void reap(pid_t pid) {
    if (pid <= 0) return;
    // A non-zero result means the child was already collected or cannot be waited for. Zero means
    // it still runs, and a detached thread collects it so that no zombie remains.
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Also the process's outbound marker while bypassTunnel is on, so that sockets can be marked
// through the helper.
class HelperTunSystem final : public TunSystem, public OutboundMarker {
public:
    explicit HelperTunSystem(std::filesystem::path helper) : helper_(std::move(helper)) {}

    ~HelperTunSystem() override {
        OutboundMarker *self = this;
        // Clears the global registration only if it still points at this object, so another
        // marker's registration is left alone.
        if (outboundMarker().compare_exchange_strong(self, nullptr)) outboundMark() = 0;
        std::lock_guard lock(mutex_);
        stopHelper();
    }

    std::unique_ptr<TunDevice> openDevice(asio::io_context &io, const std::string &name) override {
        std::lock_guard lock(mutex_);
        ensureStarted();
        Request request;
        request.operation = Operation::OpenDevice;
        request.name = name;
        UniqueFd device;
        // Losing the helper here surfaces as TunUnavailable, and the device's descriptor comes
        // back with the answer.
        const Answer answer = exchange(request, -1, &device, true);
        if (answer.status != Status::Ok) {
            // A name the helper will not create is as final as no right to create it.
            throw TunUnavailable("tun: the TUN helper cannot create " + name + ": " + answer.text);
        }
        if (!device) throw TunUnavailable("tun: the TUN helper answered without the device");
        // Ownership of the descriptor passes to the device.
        return tunDeviceFromFd(io, device.release(), name);
    }

    void configureInterface(const std::string &name, const std::vector<IpPrefix> &addresses, std::uint32_t mtu) override {
        std::lock_guard lock(mutex_);
        ensureStarted();
        Request request;
        request.operation = Operation::ConfigureDevice;
        request.name = name;
        request.addresses = addresses;
        request.mtu = mtu;
        expectOk(exchange(request));
    }

    void applyRoutes(const TunRoutePlan &plan) override {
        // Checked before locking and starting, so a plan the helper cannot serve never starts it
        // or prompts for a password.
        checkFixedValues(plan);
        std::lock_guard lock(mutex_);
        ensureStarted();
        Request request;
        request.operation = Operation::ApplyRoutes;
        // Aggregate initialisation: these values must stay in the order of the routes struct's
        // fields.
        request.routes = {plan.ipv6, plan.strictRoute, plan.routeAddresses, plan.excludeV4, plan.excludeV6};
        expectOk(exchange(request));
    }

    void removeRoutes(const TunRoutePlan &plan) noexcept override {
        (void)plan;  // the helper removes its fixed block, whatever the plan says
        try {
            std::lock_guard lock(mutex_);
            if (startFailure_) return;  // the start reports why; nothing of ours was routed
            ensureStarted();
            Request request;
            request.operation = Operation::RemoveRoutes;
            expectOk(exchange(request));
        } catch (const std::exception &error) {
            // A start that fails inside this try sets startFailure_, so its error is not logged
            // twice.
            if (!startFailure_) logWarn(std::string("tun helper: cannot remove the routes: ") + error.what());
        }
    }

    bool intact(const TunRoutePlan &plan, bool routed) override {
        (void)plan;
        std::lock_guard lock(mutex_);
        // Never starts the helper.
        if (!socket_) return false;  // the helper is gone: the routes can no longer be looked after
        Request request;
        request.operation = Operation::Intact;
        request.routed = routed;
        try {
            const Answer answer = exchange(request);
            // Only an Ok answer whose flag is false reports damage. Any other status counts as
            // intact, while a failed exchange, which has already stopped the helper, counts as not
            // intact.
            return answer.status != Status::Ok || answer.flag;
        } catch (const std::exception &error) {
            logWarn(std::string("tun helper: ") + error.what());
            return false;
        }
    }

    void bypassTunnel(const TunRoutePlan &plan, bool on) override {
        OutboundMarker *self = this;
        if (on) {
            checkFixedValues(plan);
            outboundMarker() = this;
            outboundMark() = plan.fwmark;
        } else if (outboundMarker().compare_exchange_strong(self, nullptr)) {
            outboundMark() = 0;
        }
    }

    // Every failure, including a helper that is not running, becomes EPERM. The socket to mark
    // travels with the request frame.
    void mark(int fd) override {
        std::lock_guard lock(mutex_);
        try {
            if (!socket_) throw std::runtime_error("the TUN helper is not running");
            Request request;
            request.operation = Operation::MarkSocket;
            const Answer answer = exchange(request, fd);
            if (answer.status != Status::Ok) throw std::runtime_error(answer.text);
        } catch (const std::exception &error) {
            throw std::system_error(EPERM, std::generic_category(), std::string("cannot mark the core's socket: ") + error.what());
        }
    }

private:
    // Table, rule priorities and mark are the helper's own; a plan asking for others
    // cannot be served by it.
    static void checkFixedValues(const TunRoutePlan &plan) {
        if (plan.table != tunhelper::kRouteTable || plan.priorityBase != tunhelper::kRulePriority || plan.fwmark != tunhelper::kFirewallMark)
            throw std::runtime_error("the TUN helper routes only with table 2022, rule priorities 9000-9009 and mark 0x2022");
    }

    static void expectOk(const Answer &answer) {
        // Unavailable becomes TunUnavailable and any other failure a runtime_error; an Ok answer
        // that still carries text is logged as a warning.
        if (answer.status == Status::Unavailable) throw TunUnavailable("tun helper: " + answer.text);
        if (answer.status != Status::Ok) throw std::runtime_error("tun helper: " + answer.text);
        if (!answer.text.empty()) logWarn("tun helper: " + answer.text);
    }

    // One request and its answer. A helper that does not answer is ended: its state is
    // unknown, and ending it removes what it routed.
    Answer exchange(const Request &request, int passFd = -1, UniqueFd *received = nullptr, bool unavailableOnLoss = false,
                    int timeoutMs = kAnswerTimeoutMs) {
        // The lambda always throws; its Answer return type only lets each early return compile.
        auto lost = [&](const std::string &why) -> Answer {
            stopHelper();
            const std::string text = std::string("the TUN helper ") + why + " (" + tunhelper::operationName(request.operation) + ")";
            if (unavailableOnLoss) throw TunUnavailable("tun: " + text);
            throw std::runtime_error(text);
        };
        if (!socket_) return lost("is not running");
        if (!tunhelper::sendFrame(socket_.get(), tunhelper::encodeRequest(request), passFd)) return lost("has ended");
        tunhelper::Received answerFrame = tunhelper::receiveFrame(socket_.get(), timeoutMs);
        if (answerFrame.timedOut) return lost("did not answer in time");
        if (answerFrame.closed) return lost("has ended");
        // A malformed frame is treated like one that does not decode.
        auto answer = answerFrame.malformed ? std::nullopt : tunhelper::decodeAnswer(answerFrame.frame);
        if (!answer) return lost("answered in another protocol (is it from another version of Nimbra?)");
        // Only callers that ask for it take the passed descriptor.
        if (received) *received = std::move(answerFrame.fd);
        return *answer;
    }

    // Starts the helper once; a start that failed is not tried again (through pkexec that
    // would ask for the password a second time) and throws the same TunUnavailable.
    void ensureStarted() {
        if (socket_) return;
        if (startFailure_) throw TunUnavailable(*startFailure_);
        try {
            // False here means the helper runs but lacks CAP_NET_ADMIN.
            if (startAndGreet(helper_, false)) return;
            // pkexec is tried only if pkexec, the polkit action and the installed helper all exist
            // as regular files.
            const bool pkexec = isRegularFile(kPkexec) && isRegularFile(kTunHelperPolkitAction) && isRegularFile(kInstalledTunHelper);
            if (pkexec) {
                logInfo(std::string("tun helper: ") + helper_.string() + " lacks CAP_NET_ADMIN; starting " + kInstalledTunHelper + " through pkexec");
                if (startAndGreet(kInstalledTunHelper, true)) return;
            }
            throw TunUnavailable(
                "tun: the TUN helper " + (pkexec ? std::string(kInstalledTunHelper) + " (through pkexec)" : helper_.string()) +
                " may not administer the network (it lacks CAP_NET_ADMIN): give it the capability once with "
                "`sudo scripts/install-tun-helper`, or let the core start it through pkexec after "
                "`sudo scripts/install-tun-helper --pkexec`");
        } catch (const TunUnavailable &error) {
            // Only TunUnavailable is remembered, and it is never cleared, so every later call
            // rethrows the same text.
            startFailure_ = error.what();
            throw;
        }
    }

    // True when the helper runs and holds CAP_NET_ADMIN; false when it runs without it.
    bool startAndGreet(const std::filesystem::path &helper, bool throughPkexec) {
        const TunHelperProcess process = startTunHelper(helper, throughPkexec);
        // Set before Hello, because exchange talks through socket_.
        socket_.reset(process.socket);
        pid_ = process.pid;
        Request hello;
        hello.operation = Operation::Hello;
        Answer answer;
        try {
            // Through pkexec, Hello gets 120 s so that the user can type a password.
            answer = exchange(hello, -1, nullptr, false, throughPkexec ? kPkexecHelloTimeoutMs : kAnswerTimeoutMs);
        } catch (const std::exception &error) {
            // exchange has already stopped the helper.
            throw TunUnavailable("tun: " + std::string(error.what()) + " at " + helper.string() +
                                 (throughPkexec ? " (was the password refused?)" : "; install it again with scripts/install-tun-helper"));
        }
        if (answer.status == Status::Ok && answer.flag) {
            logInfo("tun helper: " + helper.string() + " runs as pid " + std::to_string(pid_));
            return true;
        }
        // A helper without the capability is stopped, so that a start through pkexec can take its
        // place.
        stopHelper();
        return false;
    }

    void stopHelper() {
        socket_.reset();
        // pid_ becomes -1, and reap ignores that, so a second stop does nothing.
        reap(std::exchange(pid_, -1));
    }

    const std::filesystem::path helper_;
    std::mutex mutex_;  // one exchange at a time: sockets may be marked from any thread
    UniqueFd socket_;
    pid_t pid_ = -1;
    std::optional<std::string> startFailure_;
};

}  // namespace

bool mayAdministerNetwork() {
    // Asks about the calling process with the version 3 layout, which uses two data words, and
    // reads only the effective set. A failed capget counts as no right.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN);
}

std::optional<std::filesystem::path> findTunHelper() {
    std::vector<std::filesystem::path> found;
    const std::filesystem::path own = ownFile();
    // First the helper file beside the loaded object, then the installed path. An empty or
    // relative candidate is skipped.
    for (const std::filesystem::path &candidate : {own.empty() ? std::filesystem::path() : own.parent_path() / tunhelper::kHelperFileName,
                                                   std::filesystem::path(kInstalledTunHelper)}) {
        if (!candidate.empty() && candidate.is_absolute() && isRegularFile(candidate)) found.push_back(candidate);
    }
    for (const auto &candidate : found) {
        if (fileCarriesNetAdmin(candidate)) return candidate;
    }
    if (found.empty()) return std::nullopt;
    // With no capable candidate, the first existing one is still returned; startAndGreet then
    // learns that it lacks the capability and may fall back to pkexec.
    return found.front();
}

TunHelperProcess startTunHelper(const std::filesystem::path &helper, bool throughPkexec) {
    if (!helper.is_absolute()) throw TunUnavailable("tun: the TUN helper's path " + helper.string() + " is not absolute");
    int pair[2];
    // Seqpacket keeps each frame whole. Both ends are close-on-exec, and the child's dup2 copies
    // drop that flag, so only the descriptors set up on 0 to 3 survive execve.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw TunUnavailable("tun: cannot make the TUN helper's socket: " + errnoText(errno));
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // Both above the descriptors the child sets up, so that its dup2 calls never clobber them.
    UniqueFd theirsHigh(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // If /dev/null cannot be opened, nullHigh stays invalid and the check below reports errno.
    UniqueFd nullHigh(null ? ::fcntl(null.get(), F_DUPFD_CLOEXEC, 10) : -1);
    if (!theirsHigh || !nullHigh) throw TunUnavailable("tun: cannot prepare the TUN helper's descriptors: " + errnoText(errno));

    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    const std::string path = helper.string();
    std::array<const char *, 3> argv{};
    // Through pkexec, pkexec is the program and the helper's path its argument.
    if (throughPkexec) argv = {kPkexec, path.c_str(), nullptr};
    else argv = {path.c_str(), nullptr, nullptr};
    // The helper starts with an empty environment.
    char *const environment[] = {nullptr};
    const int channel = theirsHigh.get();
    const int devnull = nullHigh.get();

    const pid_t pid = ::fork();
    if (pid < 0) throw TunUnavailable("tun: cannot start the TUN helper: " + errnoText(errno));
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Through pkexec, standard input is the channel as well. The channel always sits on
        // descriptor 3, standard output and error go to /dev/null, and any failure exits with 127.
        if (::dup2(throughPkexec ? channel : devnull, STDIN_FILENO) < 0 || ::dup2(devnull, STDOUT_FILENO) < 0 ||
            ::dup2(devnull, STDERR_FILENO) < 0 || ::dup2(channel, 3) < 0)
            ::_exit(127);
        // Closes every other inherited descriptor, including those opened without close-on-exec.
        closeFrom(4);
        ::execve(argv[0], const_cast<char *const *>(argv.data()), environment);
        ::_exit(127);
    }
    // The caller owns the returned socket and the pid. A child whose exec failed shows up only as
    // a helper that ended before answering Hello.
    return {pid, ours.release()};
}

std::unique_ptr<TunSystem> makeHelperTunSystem(std::filesystem::path helper) {
    return std::make_unique<HelperTunSystem>(std::move(helper));
}

}  // namespace nimbra::ostrel
