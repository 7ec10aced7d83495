#pragma once

#include "core/async/clock.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace nimbra {

using Milliseconds = std::chrono::milliseconds;

// Owns one scheduled timer: destroying or cancelling the handle stops it, so a
// timer never outlives the object that started it.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::function<void()> cancel, std::shared_ptr<bool> active);
    TimerHandle(TimerHandle &&other) noexcept;
    TimerHandle &operator=(TimerHandle &&other) noexcept;
    TimerHandle(const TimerHandle &) = delete;
    TimerHandle &operator=(const TimerHandle &) = delete;
    ~TimerHandle();

    void cancel();
    // True while a one-shot timer has not fired, or a periodic one runs.
    bool isActive() const { return active_ && *active_; }

private:
    std::function<void()> cancel_;
    std::shared_ptr<bool> active_;
};

// Every delay and timer of the application goes through a Scheduler; production
// uses QTimer, tests use ManualScheduler and advance virtual time.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual const Clock &clock() const = 0;
    [[nodiscard]] virtual TimerHandle singleShot(Milliseconds delay, std::function<void()> callback) = 0;
    [[nodiscard]] virtual TimerHandle periodic(Milliseconds interval, std::function<void()> callback) = 0;

    // Resumes the awaiting coroutine after the delay, on the scheduler's thread.
    QCoro::Task<> delay(Milliseconds delay);
};

class QtScheduler final : public Scheduler {
public:
    QtScheduler();
    const Clock &clock() const override { return clock_; }
    TimerHandle singleShot(Milliseconds delay, std::function<void()> callback) override;
    TimerHandle periodic(Milliseconds interval, std::function<void()> callback) override;

private:
    TimerHandle start(Milliseconds interval, bool repeat, std::function<void()> callback);
    SystemClock clock_;
};

// Virtual time for tests: nothing fires until advance() moves the clock past it.
class ManualScheduler final : public Scheduler, public Clock {
public:
    explicit ManualScheduler(qint64 startMs = 1'700'000'000'000);

    const Clock &clock() const override { return *this; }
    qint64 nowMs() const override { return nowMs_; }
    TimerHandle singleShot(Milliseconds delay, std::function<void()> callback) override;
    TimerHandle periodic(Milliseconds interval, std::function<void()> callback) override;

    // Moves virtual time forward, firing every due timer in time order (timers
    // scheduled by callbacks fire too when they fall inside the window).
    void advance(Milliseconds by);
    void setNow(qint64 ms) { nowMs_ = ms; }
    int pendingTimers() const { return static_cast<int>(timers_->size()); }

private:
    struct Entry {
        qint64 due = 0;
        qint64 interval = 0;  // 0 for one-shot timers
        std::function<void()> callback;
        std::shared_ptr<bool> active;
    };
    using Timers = std::map<quint64, Entry>;  // by id; ids grow, so equal due times keep order
    TimerHandle add(qint64 delay, qint64 interval, std::function<void()> callback);

    qint64 nowMs_;
    quint64 nextId_ = 0;
    // Shared with the handles so a handle outliving the scheduler cancels nothing.
    std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
};

}  // namespace nimbra
