#pragma once

#include "core/async/lifetime.h"
#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace nimbra {

class EventBus;
class Logger;
class Preferences;

// A connection timer that counts up from a start time.
class AbstractTimerControl {
public:
    virtual ~AbstractTimerControl() = default;
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> stop() = 0;
    // True from a start() until the next stop().
    virtual bool isRunning() const = 0;
};

// Counts up from the start time stored under "currentTimerValue" (milliseconds since the
// epoch), so a running count survives a restart of the client, and fires OnTimerTick
// with the elapsed time every second. "Now" and the one-second ticker come from the
// scheduler.
class TimerControl final : public AbstractTimerControl {
public:
    TimerControl(std::shared_ptr<EventBus> eventBus, std::shared_ptr<Preferences> preferences,
                 std::shared_ptr<Logger> logger, std::shared_ptr<Scheduler> scheduler);
    ~TimerControl() override;
    TimerControl(const TimerControl &) = delete;
    TimerControl &operator=(const TimerControl &) = delete;

    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;
    bool isRunning() const override { return phase_ != Phase::stopped; }

    // "HH:MM:SS": each field at least two digits, hours not limited to 24; a negative
    // count reads as zero.
    static QString formatElapsed(qint64 seconds);

private:
    enum class Phase { stopped, starting, running };

    QCoro::Task<> tick(LifetimeToken run, qint64 nowMs);
    void endRun();

    std::shared_ptr<EventBus> eventBus_;
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<Scheduler> scheduler_;
    Phase phase_ = Phase::stopped;
    // One start's life: running coroutines and the ticker act only while their run is
    // the current one (a stop or the control's end finishes it).
    std::unique_ptr<Lifetime> run_;
    TimerHandle ticker_;
};

}  // namespace nimbra
