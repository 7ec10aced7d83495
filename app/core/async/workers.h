#pragma once

#include "core/async/io_activity.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace nimbra {

namespace detail {

template <typename R>
struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
};

template <>
struct Outcome<void> {
    std::exception_ptr error;
};

template <typename F>
auto capture(F &f) {
    using R = std::invoke_result_t<F &>;
    Outcome<R> outcome;
    try {
        if constexpr (std::is_void_v<R>) {
            f();
        } else {
            outcome.value.emplace(f());
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}

template <typename R>
QCoro::Task<R> awaitOutcome(QFuture<Outcome<R>> future, IoActivity::Scope busy) {
    auto outcome = co_await future;
    busy.end();
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

}  // namespace detail

// Runs a blocking call on a pooled worker thread and resumes the awaiting coroutine
// on its own thread with the result; an exception thrown by the call is rethrown there.
// The call must not touch objects of the UI thread.
template <typename F>
QCoro::Task<std::invoke_result_t<std::decay_t<F> &>> runInWorker(F &&call) {
    using R = std::invoke_result_t<std::decay_t<F> &>;
    auto future = QtConcurrent::run([call = std::forward<F>(call)]() mutable { return detail::capture(call); });
    return detail::awaitOutcome<R>(std::move(future), IoActivity::Scope());
}

// A queue of blocking calls run one after the other, in submission order, on one
// worker thread: the serial form of runInWorker for resources that must not be
// touched by two threads at once (a store's file, for example).
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    template <typename F>
    QCoro::Task<std::invoke_result_t<std::decay_t<F> &>> run(F &&call) {
        using R = std::invoke_result_t<std::decay_t<F> &>;
        auto future = QtConcurrent::run(pool_.get(), [call = std::forward<F>(call)]() mutable {
            return detail::capture(call);
        });
        return detail::awaitOutcome<R>(std::move(future), IoActivity::Scope());
    }

    // Blocks until every queued call has run.
    void waitForIdle();

private:
    std::unique_ptr<QThreadPool> pool_;
};

}  // namespace nimbra
