/*
 * Runs a stopwatch whose start time is kept in preferences, so a start after a restart resumes
 * from the stored time. Each second it fires OnTimerTick with the elapsed time as hh:mm:ss. start,
 * stop and the destructor move phase_ through starting, running and stopped. Each run owns a
 * Lifetime whose token the awaited steps and the ticker check, so a stop or destruction during a
 * wait ends that work. stop ends the run before it removes the stored time.
 */
#include "features/timer/timer_control.h"

#include "core/async/task_utils.h"
#include "domain/error.h"
#include "core/event_bus/event_bus.h"
#include "features/timer/timer_events.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"

#include <algorithm>

namespace nimbra {

using namespace std::chrono_literals;

TimerControl::TimerControl(std::shared_ptr<EventBus> eventBus, std::shared_ptr<Preferences> preferences,
                           std::shared_ptr<Logger> logger, std::shared_ptr<Scheduler> scheduler)
    : eventBus_(std::move(eventBus)),
      preferences_(std::move(preferences)),
      logger_(std::move(logger)),
      scheduler_(std::move(scheduler)) {}

TimerControl::~TimerControl() { endRun(); }

// Negative input is clamped to zero and hours are not capped, e.g. 3725 gives 01:02:05 and 360000
// gives 100:00:00.
QString TimerControl::formatElapsed(qint64 seconds) {
    seconds = std::max<qint64>(seconds, 0);
    const QChar zero(u'0');
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, zero)
        .arg(seconds / 60 % 60, 2, 10, zero)
        .arg(seconds % 60, 2, 10, zero);
}

void TimerControl::endRun() {
    // Dropping the Lifetime expires every token taken from it, which the awaiting steps of start
    // check.
    run_.reset();
    ticker_.cancel();
    phase_ = Phase::stopped;
}

QCoro::Task<> TimerControl::start() {
    logger_->info(QStringLiteral("Try to start timer"));
    // Starting also counts as not stopped, so a second start during the first one's wait returns
    // at once.
    if (phase_ != Phase::stopped) {
        logger_->info(QStringLiteral("Timer is already running."));
        co_return;
    }
    phase_ = Phase::starting;
    run_ = std::make_unique<Lifetime>();
    const LifetimeToken run = run_->token();
    try {
        auto readTask = preferences_->timerStartTime();
        const std::optional<qint64> stored = co_await std::move(readTask);
        if (run.expired()) co_return;  // stopped (or destroyed) meanwhile
        if (!stored) {
            const qint64 now = scheduler_->clock().nowMs();
            auto writeTask = preferences_->setTimerStartTime(now);
            co_await std::move(writeTask);
            if (run.expired()) co_return;
            logger_->info(QStringLiteral("Timer started at %1.").arg(now));
        } else {
            logger_->info(QStringLiteral("Resuming timer from stored start time: %1.").arg(*stored));
        }
    } catch (const std::exception &) {
        // Only the run that failed is ended; a newer run started after a stop is left alone.
        if (!run.expired()) endRun();
        throw;
    }
    phase_ = Phase::running;
    // The ticker goes with the run, so it only fires while the control is there.
    ticker_ = scheduler_->periodic(1s, [this, run] { spawn(tick(run, scheduler_->clock().nowMs())); });
    logger_->info(QStringLiteral("Timer started."));
}

QCoro::Task<> TimerControl::tick(LifetimeToken run, qint64 nowMs) {
    try {
        auto readTask = guard(run, preferences_->timerStartTime());
        const std::optional<qint64> start = co_await std::move(readTask);
        // No stored start time means no event.
        if (!start) co_return;
        // Milliseconds are cut to whole seconds, e.g. 61999 ms elapsed shows 00:01:01.
        eventBus_->fire(OnTimerTick(formatElapsed((nowMs - *start) / 1000)));
    } catch (const std::exception &) {
        logger_->warning(QStringLiteral("Timer tick failed"), describeException(std::current_exception()));
    }
}

QCoro::Task<> TimerControl::stop() {
    logger_->info(QStringLiteral("Try to stop timer"));
    if (phase_ == Phase::stopped) {
        logger_->info(QStringLiteral("Timer is already stopped."));
        co_return;
    }
    // The ticker ends first, so no tick reads the start time while it is being removed.
    endRun();
    const std::shared_ptr<Logger> logger = logger_;  // the control may be gone after the wait
    auto removeTask = preferences_->removeTimerStartTime();
    co_await std::move(removeTask);
    logger->info(QStringLiteral("Timer stopped and start time removed."));
}

}  // namespace nimbra
