#include "di/service_registry.h"

namespace nimbra {

ServiceRegistry &ServiceRegistry::instance() {
    static ServiceRegistry registry;
    return registry;
}

void ServiceRegistry::insertErased(Key key, const QString &description, Entry entry) {
    if (entries_.count(key)) throw Error(QStringLiteral("%1 is already registered").arg(description));
    entries_.emplace(std::move(key), std::move(entry));
}

std::shared_ptr<void> ServiceRegistry::resolve(const Key &key, const QString &description) {
    auto it = entries_.find(key);
    if (it == entries_.end()) throw Error(QStringLiteral("%1 is not registered").arg(description));
    Entry &entry = it->second;
    switch (entry.kind) {
    case Kind::singleton: return entry.instance;
    case Kind::factory: return entry.factory(*this);
    case Kind::lazySingleton: {
        if (entry.instance) return entry.instance;
        if (entry.resolving) throw Error(QStringLiteral("%1 depends on itself").arg(description));
        entry.resolving = true;
        std::shared_ptr<void> instance;
        try {
            instance = entry.factory(*this);
        } catch (...) {
            entries_.at(key).resolving = false;
            throw;
        }
        // The factory may have registered more entries: look the entry up again.
        Entry &current = entries_.at(key);
        current.resolving = false;
        current.instance = instance;
        return instance;
    }
    case Kind::asyncFactory:
    case Kind::asyncLazySingleton:
        if (entry.instance) return entry.instance;
        throw Error(QStringLiteral("%1 is asynchronous: resolve it with getAsync").arg(description));
    }
    return {};
}

QCoro::Task<std::shared_ptr<void>> ServiceRegistry::resolveAsync(Key key, QString description) {
    auto it = entries_.find(key);
    if (it == entries_.end()) throw Error(QStringLiteral("%1 is not registered").arg(description));
    Entry &entry = it->second;
    if (entry.kind == Kind::asyncFactory) co_return co_await entry.asyncFactory(*this);
    if (entry.kind != Kind::asyncLazySingleton) co_return resolve(key, description);
    // Copies, never lvalues: QCoro 0.8's co_return moves from an lvalue it is given.
    if (entry.instance) co_return std::shared_ptr<void>(entry.instance);

    // Concurrent first resolutions share one creation. (The pointer is declared outside
    // the condition: GCC 12 ends condition variables too early across co_await.)
    std::shared_ptr<PendingAsync> running = entry.pending;
    if (running) {
        // Awaiters are named locals holding plain pointers: GCC 12 may destroy a
        // temporary awaiter twice.
        struct Waiter {
            PendingAsync *pending;
            bool await_ready() const noexcept { return pending->done; }
            void await_suspend(std::coroutine_handle<> handle) { pending->waiters.push_back(handle); }
            void await_resume() const {}
        };
        Waiter waiter{running.get()};
        co_await waiter;
        if (running->error) std::rethrow_exception(running->error);
        co_return std::shared_ptr<void>(running->value);
    }

    auto pending = std::make_shared<PendingAsync>();
    entry.pending = pending;
    auto factory = entry.asyncFactory;
    try {
        pending->value = co_await factory(*this);
    } catch (...) {
        pending->error = std::current_exception();
    }
    pending->done = true;
    Entry &current = entries_.at(key);
    current.pending.reset();
    if (!pending->error) current.instance = pending->value;
    auto waiters = std::move(pending->waiters);
    for (auto handle : waiters) handle.resume();
    if (pending->error) std::rethrow_exception(pending->error);
    co_return std::shared_ptr<void>(pending->value);
}

}  // namespace nimbra
