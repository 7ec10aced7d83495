/*
 * Declares the registry's typed front end over a type-erased store. Each template registers or
 * resolves by pairing the type's type_index with an optional name, and wraps factories so that
 * they return shared_ptr<void>. get and getAsync cast the erased pointer back with
 * static_pointer_cast, so the type asked for must be exactly the type registered. Entries live in
 * a std::map keyed by that pair, and the .cpp holds the lookup, the duplicate check and the
 * lifetime dispatch.
 */
#pragma once

#include "core/async/shared_task.h"
#include "domain/error.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <typeindex>
#include <typeinfo>

namespace nimbra {

// The service registry: every service, repository and controller factory of the client,
// resolved by type and optional instance name. Lifetimes:
// - eager singleton: built by the caller at registration;
// - lazy singleton: built at first resolution, then shared;
// - factory: a new instance at every resolution;
// - asynchronous factory / lazy singleton: the same, resolved with getAsync.
// Used on the UI thread only. Singletons live as long as the registry.
class ServiceRegistry {
public:
    template <typename T>
    using Factory = std::function<std::shared_ptr<T>(ServiceRegistry &)>;
    template <typename T>
    using AsyncFactory = std::function<QCoro::Task<std::shared_ptr<T>>(ServiceRegistry &)>;

    static ServiceRegistry &instance();

    template <typename T>
    void registerSingleton(std::shared_ptr<T> instance, const QString &name = {}) {
        Entry entry;
        entry.kind = Kind::singleton;
        entry.instance = std::move(instance);
        insert<T>(name, std::move(entry));
    }

    template <typename T>
    void registerLazySingleton(Factory<T> factory, const QString &name = {}) {
        Entry entry;
        entry.kind = Kind::lazySingleton;
        entry.factory = erase(std::move(factory));
        insert<T>(name, std::move(entry));
    }

    template <typename T>
    void registerFactory(Factory<T> factory, const QString &name = {}) {
        Entry entry;
        entry.kind = Kind::factory;
        entry.factory = erase(std::move(factory));
        insert<T>(name, std::move(entry));
    }

    template <typename T>
    void registerFactoryAsync(AsyncFactory<T> factory, const QString &name = {}) {
        Entry entry;
        entry.kind = Kind::asyncFactory;
        entry.asyncFactory = eraseAsync(std::move(factory));
        insert<T>(name, std::move(entry));
    }

    template <typename T>
    void registerLazySingletonAsync(AsyncFactory<T> factory, const QString &name = {}) {
        Entry entry;
        entry.kind = Kind::asyncLazySingleton;
        entry.asyncFactory = eraseAsync(std::move(factory));
        insert<T>(name, std::move(entry));
    }

    template <typename T>
    std::shared_ptr<T> get(const QString &name = {}) {
        // Registering Derived and asking for Base uses a different key and throws "not
        // registered". A null singleton comes back as null.
        return std::static_pointer_cast<T>(resolve(key<T>(name), typeName<T>(name)));
    }

    template <typename T>
    QCoro::Task<std::shared_ptr<T>> getAsync(const QString &name = {}) {
        auto instance = co_await resolveAsync(key<T>(name), typeName<T>(name));
        co_return std::static_pointer_cast<T>(instance);
    }

    template <typename T>
    bool isRegistered(const QString &name = {}) const {
        // Only checks that an entry exists. It neither builds a lazy singleton nor tells an
        // asynchronous entry from a synchronous one.
        return entries_.count(key<T>(name)) > 0;
    }

    // Drops every registration; for tests that build a registry of their own.
    void clear() { entries_.clear(); }

private:
    enum class Kind { singleton, lazySingleton, factory, asyncFactory, asyncLazySingleton };
    using Key = std::pair<std::type_index, QString>;
    using ErasedFactory = std::function<std::shared_ptr<void>(ServiceRegistry &)>;
    using ErasedAsyncFactory = std::function<QCoro::Task<std::shared_ptr<void>>(ServiceRegistry &)>;

    struct Entry {
        Kind kind = Kind::singleton;
        std::shared_ptr<void> instance;
        ErasedFactory factory;
        ErasedAsyncFactory asyncFactory;
        // Set while a lazy singleton's factory runs, to catch a factory that needs its own entry.
        bool resolving = false;
        // An asynchronous lazy singleton's creation, which concurrent first resolutions share.
        std::shared_ptr<SharedTask<std::shared_ptr<void>>> creation =
            std::make_shared<SharedTask<std::shared_ptr<void>>>();
    };

    template <typename T>
    static Key key(const QString &name) {
        // Two names on the same type are separate entries, and the empty name is the default
        // entry.
        return {std::type_index(typeid(T)), name};
    }
    template <typename T>
    static QString typeName(const QString &name) {
        // typeid names are implementation-defined and often mangled, so this text serves error
        // messages only, never lookup.
        QString text = QString::fromLatin1(typeid(T).name());
        // With the name primary, the text is the type's name, a space, then primary in double
        // quotes.
        return name.isEmpty() ? text : text + QStringLiteral(" \"") + name + QLatin1Char('"');
    }
    template <typename T>
    static ErasedFactory erase(Factory<T> factory) {
        return [factory = std::move(factory)](ServiceRegistry &registry) -> std::shared_ptr<void> {
            return factory(registry);
        };
    }
    template <typename T>
    static ErasedAsyncFactory eraseAsync(AsyncFactory<T> factory) {
        return [factory = std::move(factory)](ServiceRegistry &registry) -> QCoro::Task<std::shared_ptr<void>> {
            // The typed task is wrapped in a coroutine that awaits it and converts the result,
            // because a Task<shared_ptr<T>> is not a Task<shared_ptr<void>>.
            return convert<T>(factory(registry));
        };
    }
    template <typename T>
    static QCoro::Task<std::shared_ptr<void>> convert(QCoro::Task<std::shared_ptr<T>> task) {
        co_return std::shared_ptr<void>(co_await std::move(task));
    }

    template <typename T>
    void insert(const QString &name, Entry entry) {
        insertErased(key<T>(name), typeName<T>(name), std::move(entry));
    }
    void insertErased(Key key, const QString &description, Entry entry);
    std::shared_ptr<void> resolve(const Key &key, const QString &description);
    QCoro::Task<std::shared_ptr<void>> resolveAsync(Key key, QString description);
    QCoro::Task<std::shared_ptr<void>> create(Key key);

    // Ordered by type_index first and then by name; type_index supplies operator<.
    std::map<Key, Entry> entries_;
};

}  // namespace nimbra
