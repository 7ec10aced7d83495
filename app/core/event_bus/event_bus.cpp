/*
 * Keeps listeners in a mutex-guarded map that the bus shares with queued deliveries and with the
 * subscriptions it hands out. fireShared takes a snapshot of the listeners and queues one call
 * that delivers the event to each listener still active. Cancelling a subscription or destroying
 * the bus marks the affected entries inactive.
 */
#include "core/event_bus/event_bus.h"

#include <QMetaObject>

#include <vector>

namespace nimbra {

EventBus::EventBus() : context_(new QObject()) {}

EventBus::~EventBus() {
    {
        std::lock_guard lock(shared_->mutex);
        // Entries are marked inactive, not only erased, because queued deliveries hold their own
        // weak references to them.
        for (auto &[id, entry] : shared_->entries) entry->active = false;
        shared_->entries.clear();
    }
    delete context_;  // drops deliveries still queued
}

void EventBus::fireShared(std::shared_ptr<const AppEvent> event) {
    std::vector<std::weak_ptr<Entry>> targets;
    {
        std::lock_guard lock(shared_->mutex);
        targets.reserve(shared_->entries.size());
        // The snapshot is taken now, so a listener added after fire() does not get this event.
        for (const auto &[id, entry] : shared_->entries) targets.push_back(entry);
    }
    if (targets.empty()) return;
    QMetaObject::invokeMethod(
        context_,
        [shared = shared_, event = std::move(event), targets = std::move(targets)] {
            for (const auto &weak : targets) {
                auto entry = weak.lock();
                bool active = false;
                if (entry) {
                    std::lock_guard lock(shared->mutex);
                    // Only the flag is read under the lock; deliver runs unlocked, so a listener
                    // may fire events or unsubscribe from inside its callback.
                    active = entry->active;
                }
                if (active) entry->deliver(*event);
            }
        },
        Qt::QueuedConnection);
}

Subscription EventBus::add(std::function<void(const AppEvent &)> deliver) {
    auto entry = std::make_shared<Entry>(Entry{std::move(deliver), true});
    quint64 id = 0;
    {
        std::lock_guard lock(shared_->mutex);
        id = shared_->nextId++;
        shared_->entries.emplace(id, entry);
    }
    std::weak_ptr<Shared> weak = shared_;
    // Holds a weak reference: cancelling after the bus is gone does nothing, and a second cancel
    // finds no entry.
    return Subscription([weak, id] {
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            auto it = shared->entries.find(id);
            if (it != shared->entries.end()) {
                it->second->active = false;
                shared->entries.erase(it);
            }
        }
    });
}

}  // namespace nimbra
