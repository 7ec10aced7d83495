#include "features/timer/timer_control.h"

#include "core/error.h"
#include "core/event_bus/event_bus.h"
#include "core/event_bus_events/app_events.h"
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

QString TimerControl::formatElapsed(qint64 seconds) {
    seconds = std::max<qint64>(seconds, 0);
    const QChar zero(u'0');
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, zero)
        .arg(seconds / 60 % 60, 2, 10, zero)
        .arg(seconds % 60, 2, 10, zero);
}

void TimerControl::endRun() {
    if (run_) run_->current = false;
    run_.reset();
    ticker_.cancel();
    phase_ = Phase::stopped;
}

QCoro::Task<> TimerControl::start() {
    logger_->info(QStringLiteral("Try to start timer"));
    if (phase_ != Phase::stopped) {
        logger_->info(QStringLiteral("Timer is already running."));
        co_return;
    }
    phase_ = Phase::starting;
    run_ = std::make_shared<Run>();
    const std::shared_ptr<const Run> run = run_;
    try {
        auto readTask = preferences_->timerStartTime();
        const std::optional<qint64> stored = co_await std::move(readTask);
        if (!run->current) co_return;  // stopped (or destroyed) meanwhile
        if (!stored) {
            const qint64 now = scheduler_->clock().nowMs();
            auto writeTask = preferences_->setTimerStartTime(now);
            co_await std::move(writeTask);
            if (!run->current) co_return;
            logger_->info(QStringLiteral("Timer started at %1.").arg(now));
        } else {
            logger_->info(QStringLiteral("Resuming timer from stored start time: %1.").arg(*stored));
        }
    } catch (const std::exception &) {
        if (run->current) endRun();
        throw;
    }
    phase_ = Phase::running;
    ticker_ = scheduler_->periodic(1s, [preferences = preferences_, eventBus = eventBus_, logger = logger_, run,
                                        scheduler = std::weak_ptr<Scheduler>(scheduler_)] {
        const auto alive = scheduler.lock();
        if (!alive || !run->current) return;
        [[maybe_unused]] auto detached = tick(preferences, eventBus, logger, run, alive->clock().nowMs());
    });
    logger_->info(QStringLiteral("Timer started."));
}

QCoro::Task<> TimerControl::tick(std::shared_ptr<Preferences> preferences, std::shared_ptr<EventBus> eventBus,
                                 std::shared_ptr<Logger> logger, std::shared_ptr<const Run> run, qint64 nowMs) {
    try {
        auto readTask = preferences->timerStartTime();
        const std::optional<qint64> start = co_await std::move(readTask);
        if (!start || !run->current) co_return;
        eventBus->fire(OnTimerTick(formatElapsed((nowMs - *start) / 1000)));
    } catch (const std::exception &) {
        logger->warning(QStringLiteral("Timer tick failed"), describeException(std::current_exception()));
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
