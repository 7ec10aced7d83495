/*
 * Implements the registry's storage and resolution. A registration inserts one entry per type and
 * name, and a resolution dispatches on the entry's lifetime kind. Synchronous resolution builds a
 * lazy singleton on its first use and stops a factory that needs its own entry. Asynchronous
 * resolution sends a lazy singleton through its shared creation task, so simultaneous first
 * requests await a single build.
 */
#include "di/service_registry.h"

namespace nimbra {

ServiceRegistry &ServiceRegistry::instance() {
    static ServiceRegistry registry;
    return registry;
}

void ServiceRegistry::insertErased(Key key, const QString &description, Entry entry) {
    // A second registration for the same type and name throws instead of replacing the first.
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
        // The flag is set only while this entry's factory runs, so reaching this line means the
        // factory asked for this same entry, directly or through other services.
        if (entry.resolving) throw Error(QStringLiteral("%1 depends on itself").arg(description));
        entry.resolving = true;
        std::shared_ptr<void> instance;
        try {
            instance = entry.factory(*this);
        } catch (...) {
            // Clearing the flag after a failed build lets a later resolution run the factory
            // again.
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
    // Every other kind falls back to synchronous resolution, so getAsync also serves plain
    // entries.
    if (entry.kind != Kind::asyncLazySingleton) co_return resolve(key, description);
    // Copies, never lvalues: QCoro 0.8's co_return moves from an lvalue it is given.
    if (entry.instance) co_return std::shared_ptr<void>(entry.instance);

    auto creating = entry.creation->run([this, key] { return create(key); });
    co_return co_await std::move(creating);
}

QCoro::Task<std::shared_ptr<void>> ServiceRegistry::create(Key key) {
    auto factory = entries_.at(key).asyncFactory;
    std::shared_ptr<void> instance = co_await factory(*this);
    // The factory may have registered more entries: look the entry up again.
    entries_.at(key).instance = instance;
    co_return instance;
}

}  // namespace nimbra
