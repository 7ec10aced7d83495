#pragma once

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nimbra {

// Single flight: callers that arrive while a run is in flight join it and all get its
// result, or all get its exception; the first call after it ended starts a new run.
// Joined callers are resumed one after the other when the run ends, in the order they
// joined, on the thread that ends it, with no event loop in between. Destroying the
// SharedTask, or a joined caller destroying it when resumed, is safe: the run finishes
// and every caller still gets its outcome.
template <typename T>
class SharedTask {
public:
    SharedTask() = default;
    SharedTask(const SharedTask &) = delete;
    SharedTask &operator=(const SharedTask &) = delete;

    // Joins the run in flight, or starts one with `start()` (a callable returning
    // QCoro::Task<T>, called only then) and joins that. A failure of start() itself is
    // the run's exception too.
    template <typename Start>
    QCoro::Task<T> run(Start start) {
        std::shared_ptr<Run> current = slot_->current;
        if (!current) {
            current = std::make_shared<Run>();
            slot_->current = current;
            [[maybe_unused]] auto driving = drive<Start>(slot_, current, std::move(start));
        }
        return join(std::move(current));
    }

    bool running() const { return slot_->current != nullptr; }

    // Lets go of the run in flight: its callers still get its outcome, but the next run()
    // starts a new one.
    void forget() { slot_->current.reset(); }

private:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct Run {
        bool done = false;
        std::optional<Value> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct Slot {
        std::shared_ptr<Run> current;
    };
    struct Joining {
        Run *run;
        bool await_ready() const noexcept { return run->done; }
        void await_suspend(std::coroutine_handle<> caller) const { run->waiters.push_back(caller); }
        void await_resume() const noexcept {}
    };
    static_assert(std::is_trivially_destructible_v<Joining>);

    template <typename Start>
    static QCoro::Task<> drive(std::shared_ptr<Slot> slot, std::shared_ptr<Run> run, Start start) {
        try {
            QCoro::Task<T> work = start();
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                run->value.emplace();
            } else {
                run->value.emplace(co_await std::move(work));
            }
        } catch (...) {
            run->error = std::current_exception();
        }
        run->done = true;
        if (slot->current == run) slot->current.reset();
        // Moved out first: a resumed caller may start the next run, or end this one's owner.
        std::vector<std::coroutine_handle<>> waiters = std::move(run->waiters);
        run->waiters.clear();
        for (std::coroutine_handle<> waiter : waiters) waiter.resume();
    }

    static QCoro::Task<T> join(std::shared_ptr<Run> run) {
        Joining joining{run.get()};
        co_await joining;
        if (run->error) std::rethrow_exception(run->error);
        if constexpr (!std::is_void_v<T>) {
            T value = *run->value;  // every caller gets a copy of its own
            co_return value;
        }
    }

    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace nimbra
