#pragma once

#include <QObject>

#include <coroutine>
#include <deque>
#include <memory>
#include <type_traits>

namespace nimbra {

// Lets a controller's handlers of all event types run one at a time, in the order they
// started waiting. A handler awaits next(), then holds a HandlerTurns::Release until it
// ends. The next waiter is resumed on the event loop, not inside the ending handler.
// drain() (when the controller ends) resumes every waiter at once, so suspended handlers
// see their controller closed and unwind instead of staying suspended forever.
class HandlerTurns : public std::enable_shared_from_this<HandlerTurns> {
public:
    struct Awaiter {
        HandlerTurns *turns;
        bool await_ready() const noexcept {
            if (turns->busy_ || turns->drained_) return turns->drained_;
            turns->busy_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) const { turns->waiters_.push_back(handle); }
        void await_resume() const noexcept {}
    };
    static_assert(std::is_trivially_destructible_v<Awaiter>);

    // Gives the turn back when the handler ends, however it ends.
    class Release {
    public:
        explicit Release(std::shared_ptr<HandlerTurns> turns) : turns_(std::move(turns)) {}
        Release(const Release &) = delete;
        Release &operator=(const Release &) = delete;
        ~Release() { turns_->release(); }

    private:
        std::shared_ptr<HandlerTurns> turns_;
    };

    Awaiter next() { return Awaiter{this}; }

    void drain() {
        drained_ = true;
        context_.reset();
        while (!waiters_.empty()) {
            const std::coroutine_handle<> handle = waiters_.front();
            waiters_.pop_front();
            handle.resume();
        }
    }

    bool isBusy() const { return busy_; }

private:
    void release() {
        if (drained_) return;
        if (waiters_.empty()) {
            busy_ = false;
            return;
        }
        // The turn passes to the first waiter, which runs after the current step.
        QMetaObject::invokeMethod(
            context_.get(),
            [weak = weak_from_this()] {
                const auto self = weak.lock();
                if (!self || self->drained_ || self->waiters_.empty()) return;
                const std::coroutine_handle<> handle = self->waiters_.front();
                self->waiters_.pop_front();
                handle.resume();
            },
            Qt::QueuedConnection);
    }

    bool busy_ = false;
    bool drained_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
};

}  // namespace nimbra
