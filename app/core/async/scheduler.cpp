/*
 * Implements timer handles, Scheduler::delay on top of singleShot, a QTimer-backed scheduler and a
 * virtual-time one for tests. Every timer pairs a shared active flag, read by isActive() and
 * cleared on firing or cancel, with a cancel function that its handle runs once, on cancel() or
 * destruction.
 */
#include "core/async/scheduler.h"

#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <type_traits>

namespace nimbra {

TimerHandle::TimerHandle(std::function<void()> cancel, std::shared_ptr<bool> active)
    : cancel_(std::move(cancel)), active_(std::move(active)) {}

TimerHandle::TimerHandle(TimerHandle &&other) noexcept
    : cancel_(std::move(other.cancel_)), active_(std::move(other.active_)) {
    // A moved-from std::function is left unspecified, so it is cleared here; otherwise the old
    // handle's destructor could stop the timer this one now owns.
    other.cancel_ = nullptr;
}

TimerHandle &TimerHandle::operator=(TimerHandle &&other) noexcept {
    if (this != &other) {
        cancel();
        cancel_ = std::move(other.cancel_);
        active_ = std::move(other.active_);
        other.cancel_ = nullptr;
    }
    return *this;
}

TimerHandle::~TimerHandle() { cancel(); }

void TimerHandle::cancel() {
    if (active_) *active_ = false;
    if (cancel_) {
        // Moved out before the call, so a second cancel(), from the destructor say, finds nothing
        // to run.
        auto cancel = std::move(cancel_);
        cancel_ = nullptr;
        cancel();
    }
}

QCoro::Task<> Scheduler::delay(Milliseconds delay) {
    struct Awaiter {
        Scheduler *scheduler;
        Milliseconds delay;
        TimerHandle *handle;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> continuation) {
            *handle = scheduler->singleShot(delay, [continuation] { continuation.resume(); });
        }
        void await_resume() const noexcept {}
    };
    static_assert(std::is_trivially_destructible_v<Awaiter>);
    // The handle lives in the coroutine frame and the awaiter keeps only its address: destroying a
    // suspended delay cancels its timer, so the continuation is never resumed.
    TimerHandle handle;
    co_await Awaiter{this, delay, &handle};
}

QtScheduler::QtScheduler() = default;

TimerHandle QtScheduler::singleShot(Milliseconds delay, std::function<void()> callback) {
    return start(delay, false, std::move(callback));
}

TimerHandle QtScheduler::periodic(Milliseconds interval, std::function<void()> callback) {
    return start(interval, true, std::move(callback));
}

TimerHandle QtScheduler::start(Milliseconds interval, bool repeat, std::function<void()> callback) {
    auto active = std::make_shared<bool>(true);
    QPointer<QTimer> timer = new QTimer();
    timer->setSingleShot(!repeat);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [active, repeat, callback = std::move(callback)] {
        // The flag drops a timeout already queued when cancel ran; a one-shot clears it before the
        // callback, so isActive() reads false inside it.
        if (!*active) return;
        if (!repeat) *active = false;
        callback();
    });
    timer->start(static_cast<int>(interval.count()));
    return TimerHandle(
        [timer] {
            if (timer) {
                timer->stop();
                timer->deleteLater();
            }
        },
        active);
}

ManualScheduler::ManualScheduler(qint64 startMs) : nowMs_(startMs) {}

TimerHandle ManualScheduler::singleShot(Milliseconds delay, std::function<void()> callback) {
    return add(delay.count(), 0, std::move(callback));
}

TimerHandle ManualScheduler::periodic(Milliseconds interval, std::function<void()> callback) {
    // An interval of 0 or less becomes 1 ms, so a periodic timer cannot fire forever at one
    // instant inside advance().
    return add(interval.count(), std::max<qint64>(1, interval.count()), std::move(callback));
}

TimerHandle ManualScheduler::add(qint64 delay, qint64 interval, std::function<void()> callback) {
    auto active = std::make_shared<bool>(true);
    const quint64 id = nextId_++;
    timers_->emplace(id, Entry{nowMs_ + std::max<qint64>(0, delay), interval, std::move(callback), active});
    std::weak_ptr<Timers> weak = timers_;
    return TimerHandle(
        [weak, id] {
            if (auto timers = weak.lock()) timers->erase(id);
        },
        active);
}

void ManualScheduler::advance(Milliseconds by) {
    const qint64 target = nowMs_ + by.count();
    for (;;) {
        auto next = timers_->end();
        // Rescanned after every callback, so timers a callback adds or cancels count; strict <
        // keeps the lowest id among equal due times.
        for (auto it = timers_->begin(); it != timers_->end(); ++it) {
            if (next == timers_->end() || it->second.due < next->second.due) next = it;
        }
        if (next == timers_->end() || next->second.due > target) break;
        nowMs_ = std::max(nowMs_, next->second.due);
        // Copied first: erasing a one-shot entry destroys the stored function.
        auto callback = next->second.callback;
        if (next->second.interval > 0) {
            next->second.due += next->second.interval;
        } else {
            *next->second.active = false;
            timers_->erase(next);
        }
        callback();
    }
    // From 0, advance(100) with a 30 ms periodic timer fires it at 30, 60 and 90, leaves it due at
    // 120 and ends at 100.
    nowMs_ = target;
}

}  // namespace nimbra
