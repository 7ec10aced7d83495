#pragma once

#include "core/async/lifetime.h"
#include "core/bloc/bloc_observer.h"
#include "domain/error.h"
#include "core/utils/signal.h"
#include "core/utils/subscription.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <deque>
#include <map>
#include <memory>
#include <variant>
#include <vector>

namespace nimbra {

// How a controller runs the events of one type.
enum class EventTransformer {
    concurrent,   // every event starts at once
    sequential,   // one at a time, in arrival order
    droppable,    // events arriving while one runs are dropped
    restartable,  // a new event supersedes the running one, whose emits are ignored from then on
};

namespace detail {

template <typename State>
class StateSink {
public:
    virtual void emitState(State state) = 0;
    virtual const State &currentState() const = 0;

protected:
    ~StateSink() = default;
};

template <typename E, typename Variant>
struct VariantIndex;
template <typename E, typename... Ts>
struct VariantIndex<E, std::variant<Ts...>> {
    static constexpr std::size_t value = [] {
        constexpr bool matches[] = {std::is_same_v<E, Ts>...};
        for (std::size_t i = 0; i < sizeof...(Ts); ++i)
            if (matches[i]) return i;
        return sizeof...(Ts);
    }();
    static_assert(value < sizeof...(Ts), "the event is not one of the controller's events");
};

}  // namespace detail

// Given to every handler by value; its run's lifetime ends when the controller closes
// or a newer run supersedes it. After each co_await a handler either checks isDone() or
// awaits through guard(), which resumes only while the run goes on (and unwinds it with
// LifetimeEnded otherwise, even when the awaited task failed): past that point `this` is
// alive. emit() after the end is ignored.
template <typename State>
class HandlerContext {
public:
    HandlerContext(LifetimeToken run, detail::StateSink<State> *sink) : run_(std::move(run)), sink_(sink) {}

    bool isDone() const { return run_.expired(); }

    void emit(State state) const {
        if (!isDone()) sink_->emitState(std::move(state));
    }

    // The controller's state now; only valid while not done.
    const State &state() const {
        run_.throwIfExpired();
        return sink_->currentState();
    }

    template <typename T>
    QCoro::Task<T> guard(QCoro::Task<T> task) const {
        return nimbra::guard(run_, std::move(task));
    }

private:
    LifetimeToken run_;
    detail::StateSink<State> *sink_;
};

// The controller base: events in (a std::variant of event types), immutable states out
// (an equal state is not emitted again), one-shot side effects on their own channel.
// Events are handled on the event loop after add() returns, in arrival order; each
// event type has one handler and a transformer. A handler's exception goes to
// onError() and the global observer; later events still run.
template <typename Event, typename State, typename SideEffect = std::monostate>
class Bloc : public BlocBase, private detail::StateSink<State> {
public:
    using Context = HandlerContext<State>;

    explicit Bloc(State initial) : state_(std::move(initial)), queue_(std::make_unique<QObject>()) {
        if (auto observer = BlocObserver::global()) observer->onCreate(*this);
    }
    ~Bloc() override { close(); }
    Bloc(const Bloc &) = delete;
    Bloc &operator=(const Bloc &) = delete;

    const State &state() const { return state_; }
    bool isClosed() const override { return lifetime_.ended(); }

    void add(Event event) {
        if (isClosed()) return;
        QMetaObject::invokeMethod(
            queue_.get(),
            [this, open = lifetime_.token(), event = std::move(event)]() mutable {
                if (!open.expired()) dispatch(std::move(event));
            },
            Qt::QueuedConnection);
    }

    // Ends the controller: running handlers stop at their next check, queued events
    // are dropped, owned subscriptions are cancelled.
    void close() {
        if (isClosed()) return;
        lifetime_.end();
        queue_.reset();
        owned_.clear();
        for (auto &[index, slot] : slots_) slot.queue.clear();
        if (auto observer = BlocObserver::global()) observer->onClose(*this);
    }

    // For views: every new state, and every side effect.
    Signal<State> &stateChanges() { return stateChanges_; }
    Signal<SideEffect> &sideEffects() { return sideEffects_; }

protected:
    template <typename D, typename E>
    void on(QCoro::Task<> (D::*handler)(E, Context), EventTransformer transformer = EventTransformer::concurrent) {
        constexpr std::size_t index = detail::VariantIndex<E, Event>::value;
        Slot slot;
        slot.transformer = transformer;
        slot.invoke = [this, handler](const Event &event, Context context) {
            return (static_cast<D *>(this)->*handler)(std::get<index>(event), std::move(context));
        };
        slots_[index] = std::move(slot);
    }

    void emitSideEffect(const SideEffect &effect) {
        if (!isClosed()) sideEffects_.emit(effect);
    }

    // The controller's life, for its callbacks and helper coroutines: ends on close.
    LifetimeToken lifetime() const { return lifetime_.token(); }

    // Keeps a subscription (event bus, streams) until the controller closes.
    void own(Subscription subscription) { owned_.push_back(std::move(subscription)); }

    // The error hook; the default hands the error to the global observer.
    virtual void onError(std::exception_ptr error) {
        if (auto observer = BlocObserver::global()) observer->onError(*this, error);
    }

private:
    struct Slot {
        EventTransformer transformer = EventTransformer::concurrent;
        std::function<QCoro::Task<>(const Event &, Context)> invoke;
        int running = 0;
        std::deque<Event> queue;
        std::shared_ptr<Lifetime> current;  // the latest run, ended when superseded
    };

    void emitState(State state) override {
        if (emitted_ && state == state_) return;
        state_ = std::move(state);
        emitted_ = true;
        if (auto observer = BlocObserver::global()) observer->onChange(*this);
        stateChanges_.emit(state_);
    }
    const State &currentState() const override { return state_; }

    void dispatch(Event event) {
        if (auto observer = BlocObserver::global()) observer->onEvent(*this);
        auto it = slots_.find(event.index());
        if (it == slots_.end()) {
            onError(std::make_exception_ptr(
                Error(QStringLiteral("%1 has no handler for event #%2").arg(name()).arg(event.index()))));
            return;
        }
        Slot &slot = it->second;
        switch (slot.transformer) {
        case EventTransformer::concurrent: start(slot, std::move(event)); break;
        case EventTransformer::sequential:
            if (slot.running > 0) slot.queue.push_back(std::move(event));
            else start(slot, std::move(event));
            break;
        case EventTransformer::droppable:
            if (slot.running == 0) start(slot, std::move(event));
            break;
        case EventTransformer::restartable:
            if (slot.current) slot.current->end();
            start(slot, std::move(event));
            break;
        }
    }

    void start(Slot &slot, Event event) {
        ++slot.running;
        slot.current = std::make_shared<Lifetime>(lifetime_.token());
        [[maybe_unused]] auto detached = run(lifetime_.token(), this, &slot, std::move(event), slot.current);
    }

    // A free-standing runner: after the handler ends it touches the controller only
    // when the controller is still open, so a controller destroyed meanwhile is safe.
    // It holds its run's lifetime, so that only superseding ends it, not a newer start.
    static QCoro::Task<> run(LifetimeToken open, Bloc *self, Slot *slot, Event event, std::shared_ptr<Lifetime> runLife) {
        std::exception_ptr error;
        try {
            co_await slot->invoke(event, Context(runLife->token(), self));
        } catch (const LifetimeEnded &) {
        } catch (...) {
            error = std::current_exception();
        }
        if (open.expired()) co_return;
        if (error) self->onError(error);
        --slot->running;
        if (slot->transformer == EventTransformer::sequential && slot->running == 0 && !slot->queue.empty()) {
            Event next = std::move(slot->queue.front());
            slot->queue.pop_front();
            self->start(*slot, std::move(next));
        }
    }

    State state_;
    bool emitted_ = false;
    Lifetime lifetime_;
    std::unique_ptr<QObject> queue_;  // queued event deliveries die with it
    std::map<std::size_t, Slot> slots_;
    std::vector<Subscription> owned_;
    Signal<State> stateChanges_;
    Signal<SideEffect> sideEffects_;
};

}  // namespace nimbra
