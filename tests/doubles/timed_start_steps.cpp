/*
 * Implements the start-up steps double. prepare and handle each log their start, wait their
 * configured milliseconds on the manual scheduler, log their end, and then fail if asked. The
 * repository calls that the start-up does not time answer empty at once.
 */
#include "timed_start_steps.h"

#include "domain/error.h"

namespace nimbra::test {

TimedSteps::TimedSteps(std::shared_ptr<ManualScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

QCoro::Task<std::optional<VpnConfiguration>> TimedSteps::prepare() {
    log << QStringLiteral("prepare started");
    // A zero or negative duration skips the wait, so the step ends without the clock moving.
    if (prepareMs > 0) {
        auto wait = scheduler_->delay(Milliseconds(prepareMs));
        co_await std::move(wait);
    }
    log << QStringLiteral("prepare ended");
    // "prepare ended" is logged before the failure, so a failed step still shows both its start
    // and its end in `log`.
    if (prepareFails) throw Error(QStringLiteral("Network is unreachable"));
    co_return std::nullopt;
}

QCoro::Task<LaunchType> TimedSteps::handle() {
    log << QStringLiteral("launch started");
    if (launchMs > 0) {
        auto wait = scheduler_->delay(Milliseconds(launchMs));
        co_await std::move(wait);
    }
    log << QStringLiteral("launch ended");
    if (launchFails) throw Error(QStringLiteral("launch count unreadable"));
    co_return LaunchType::normal;
}

QCoro::Task<QList<VpnConfiguration>> TimedSteps::getServers(bool) { co_return QList<VpnConfiguration>(); }

QCoro::Task<std::optional<VpnConfiguration>> TimedSteps::getSelectedServer() { co_return std::nullopt; }

QCoro::Task<std::optional<VpnConfiguration>> TimedSteps::getServerById(QString) { co_return std::nullopt; }

QCoro::Task<QList<VpnConfiguration>> TimedSteps::updateFromSubscriptionResponse(QString, std::optional<QString>,
                                                                               std::optional<QString>,
                                                                               std::optional<QString>) {
    co_return QList<VpnConfiguration>();
}

QString TimedSteps::lastBodyHash() const { return {}; }

}  // namespace nimbra::test
