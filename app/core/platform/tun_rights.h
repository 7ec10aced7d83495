#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace nimbra {

struct StartArguments;

enum class ElevatedRelaunch {
    started,   // the elevated instance runs: this one should quit
    declined,  // the user said no at the system's prompt
    failed,    // the system could not start it (the detail says why)
};

struct ElevatedRelaunchResult {
    ElevatedRelaunch outcome = ElevatedRelaunch::failed;
    QString detail;
};

// Whether this process may create the TUN device, and the way to get there. On Windows a
// Wintun adapter needs administrator rights, and its session lives in the process that
// opens it (the core runs inside the client), so no service can hand one over: the client
// itself must be elevated, and restarts itself so when the user agrees. On Linux the TUN
// helper holds the rights.
class AbstractTunRights {
public:
    virtual ~AbstractTunRights() = default;

    // True when a connection that uses TUN would fail for want of rights.
    virtual bool needsElevationForTun() const = 0;
    // Starts this program again with administrator rights, through the system's consent
    // prompt, with this start's arguments, "--after-process" (the new instance waits for
    // this one to end) and "--connect" when `connectAfterStart`. Returns once it has
    // started, or why it has not.
    virtual QCoro::Task<ElevatedRelaunchResult> relaunchElevated(bool connectAfterStart) = 0;
};

// Where the rights never stand in the way (Linux, whose helper holds them).
class HelperTunRights final : public AbstractTunRights {
public:
    bool needsElevationForTun() const override { return false; }
    QCoro::Task<ElevatedRelaunchResult> relaunchElevated(bool connectAfterStart) override;
};

// The platform's own: Windows' from this process's token, every other's the helper's.
std::shared_ptr<AbstractTunRights> makeTunRights(const StartArguments &start);

// The start of an instance that an earlier one relaunched elevated (StartArguments'
// previousInstance): waits until that one has ended (at most kPreviousInstanceLimitMs), so
// that the core's command port is free when this one sets the core up. Returns at once
// without one.
inline constexpr int kPreviousInstanceLimitMs = 10'000;
QCoro::Task<> awaitPreviousInstanceEnd(std::optional<qint64> previousInstance);

}  // namespace nimbra
