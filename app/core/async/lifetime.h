#pragma once

#include <QCoro/QCoroTask>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace nimbra {

// Unwinds a coroutine whose owner ended while it was suspended. Not a std::exception on
// purpose: code catches nimbra::Error or std::exception, never everything, so it passes
// every handler on its way up to spawn(), endsQuietly() or a controller's runner, which
// end there without a word.
struct LifetimeEnded {};

namespace detail {
struct LifetimeState {
    std::atomic<bool> ended{false};
    std::shared_ptr<const LifetimeState> parent;
};
}  // namespace detail

// What a coroutine or a callback keeps of its owner instead of the owner itself: it only
// tells whether the owner is still there. Cheap to copy.
class LifetimeToken {
public:
    // Of no owner: always expired.
    LifetimeToken() = default;

    // True once the owner (or an owner it lives inside) has ended.
    bool expired() const {
        for (const detail::LifetimeState *state = state_.get(); state; state = state->parent.get()) {
            if (state->ended.load(std::memory_order_acquire)) return true;
        }
        return !state_;
    }
    void throwIfExpired() const {
        if (expired()) throw LifetimeEnded{};
    }

private:
    friend class Lifetime;
    explicit LifetimeToken(std::shared_ptr<const detail::LifetimeState> state) : state_(std::move(state)) {}
    std::shared_ptr<const detail::LifetimeState> state_;
};

// An owner's life as its coroutines see it. The owner holds one and ends it first thing in
// its destructor (or declares it last, so it ends before the other members go); end()
// also ends it early, when the owner closes.
class Lifetime {
public:
    Lifetime();
    // Ends with `parent` too: one run of a controller inside the controller's life.
    explicit Lifetime(const LifetimeToken &parent);
    ~Lifetime() { end(); }
    Lifetime(const Lifetime &) = delete;
    Lifetime &operator=(const Lifetime &) = delete;

    LifetimeToken token() const { return LifetimeToken(state_); }
    void end() { state_->ended.store(true, std::memory_order_release); }
    bool ended() const { return token().expired(); }

private:
    std::shared_ptr<detail::LifetimeState> state_;
};

// Awaits `task`; if the token's owner ended meanwhile, throws LifetimeEnded instead of
// returning (whatever the task's outcome), so the awaiting coroutine, which belongs to
// that owner, never runs on into it. `task` itself runs to its end either way.
template <typename T>
QCoro::Task<T> guard(LifetimeToken token, QCoro::Task<T> task) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        token.throwIfExpired();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            failure = std::current_exception();
        }
        token.throwIfExpired();
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

// For an owner's public coroutine that others await: the body's LifetimeEnded (its owner
// went away mid-way) ends it as if it had finished; any other exception passes.
QCoro::Task<> endsQuietly(QCoro::Task<> body);

}  // namespace nimbra
