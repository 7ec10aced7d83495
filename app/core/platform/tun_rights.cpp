/*
 * Picks the platform's AbstractTunRights and, on Windows, holds a relaunched start back until the
 * instance that launched it has ended.
 */
#include "core/platform/tun_rights.h"

#include "core/async/workers.h"
#include "core/platform/start_arguments.h"

#if defined(_WIN32)
#include "core/platform/windows/elevation.h"
#include "core/platform/windows/windows_tun_rights.h"
#endif

namespace nimbra {

QCoro::Task<ElevatedRelaunchResult> HelperTunRights::relaunchElevated(bool) {
    // Nothing here ever needs elevation, so a relaunch reports failed with a detail, never
    // started.
    co_return ElevatedRelaunchResult{ElevatedRelaunch::failed, QStringLiteral("not needed: the TUN helper holds the rights")};
}

std::shared_ptr<AbstractTunRights> makeTunRights(const StartArguments &start) {
#if defined(_WIN32)
    return std::make_shared<WindowsTunRights>(start);
#else
    Q_UNUSED(start);
    return std::make_shared<HelperTunRights>();
#endif
}

QCoro::Task<> awaitPreviousInstanceEnd(std::optional<qint64> previousInstance) {
#if defined(_WIN32)
    if (!previousInstance) co_return;
    const auto id = static_cast<DWORD>(*previousInstance);
    // The blocking wait of up to kPreviousInstanceLimitMs runs on a worker, keeping this thread
    // free.
    auto waiting = runInWorker([id] { return win::waitForProcessEnd(id, kPreviousInstanceLimitMs); });
    // Whether the wait timed out is ignored: start-up goes on either way.
    co_await std::move(waiting);
#else
    // Only Windows relaunches: an id given by hand here has nothing to wait for.
    Q_UNUSED(previousInstance);
    co_return;
#endif
}

}  // namespace nimbra
