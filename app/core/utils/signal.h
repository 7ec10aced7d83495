#pragma once

#include "core/utils/subscription.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>

namespace nimbra {

// A synchronous, single-threaded list of listeners of values of T. Listeners added
// or removed while a value is being delivered take effect for the next value.
template <typename T>
class Signal {
public:
    using Listener = std::function<void(const T &)>;

    [[nodiscard]] Subscription listen(Listener listener) {
        const quint64 id = state_->nextId++;
        state_->listeners.emplace(id, std::make_shared<Listener>(std::move(listener)));
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto state = weak.lock()) state->listeners.erase(id);
        });
    }

    // Listens for as long as `context` lives; for views, which Qt owns.
    void listen(QObject *context, Listener listener) {
        auto subscription = std::make_shared<Subscription>(listen(
            [guard = QPointer<QObject>(context), listener = std::move(listener)](const T &value) {
                if (guard) listener(value);
            }));
        QObject::connect(context, &QObject::destroyed, [subscription] { subscription->cancel(); });
    }

    void emit(const T &value) const {
        // Copy the current listeners so that one cancelling itself does not disturb the loop.
        std::vector<std::weak_ptr<Listener>> current;
        current.reserve(state_->listeners.size());
        for (const auto &[id, listener] : state_->listeners) current.push_back(listener);
        for (const auto &weak : current) {
            if (auto listener = weak.lock()) (*listener)(value);
        }
    }

    int listenerCount() const { return static_cast<int>(state_->listeners.size()); }

private:
    struct State {
        quint64 nextId = 0;
        std::map<quint64, std::shared_ptr<Listener>> listeners;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nimbra
