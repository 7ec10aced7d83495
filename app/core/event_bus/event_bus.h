#pragma once

#include "core/utils/subscription.h"
#include "domain/app_event.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace nimbra {

// The application-wide event bus. `fire` hands an event to the listeners subscribed
// at that moment; delivery is queued on the bus's event loop, so it happens after the
// firing code's current step and strictly in firing order (events fired while another
// is delivered come after it). A listener of a class also receives its subclasses.
// An event fired while nobody listens is lost. `fire` may be called from any thread.
class EventBus {
public:
    EventBus();
    ~EventBus();
    EventBus(const EventBus &) = delete;
    EventBus &operator=(const EventBus &) = delete;

    template <typename E>
    void fire(E event) {
        static_assert(std::is_base_of_v<AppEvent, E>, "events derive from AppEvent");
        fireShared(std::make_shared<const E>(std::move(event)));
    }
    void fireShared(std::shared_ptr<const AppEvent> event);

    template <typename E>
    [[nodiscard]] Subscription on(std::function<void(const E &)> listener) {
        static_assert(std::is_base_of_v<AppEvent, E>, "events derive from AppEvent");
        return add([listener = std::move(listener)](const AppEvent &event) {
            if (const auto *typed = dynamic_cast<const E *>(&event)) listener(*typed);
        });
    }

private:
    struct Entry {
        std::function<void(const AppEvent &)> deliver;
        bool active = true;
    };
    Subscription add(std::function<void(const AppEvent &)> deliver);

    struct Shared {
        std::mutex mutex;
        quint64 nextId = 0;
        std::map<quint64, std::shared_ptr<Entry>> entries;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    QObject *context_;  // the delivery queue lives on the thread that created the bus
};

}  // namespace nimbra
