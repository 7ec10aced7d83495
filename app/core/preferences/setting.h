#pragma once

#include "core/preferences/key_value_store.h"
#include "domain/enum_keys.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <type_traits>

namespace nimbra {

// How a value of type V is kept under one key of the key-value store: `read` gives
// std::nullopt when nothing usable is stored, `write` stores a value.
template <typename V, typename Enable = void>
struct SettingCodec;

template <>
struct SettingCodec<QString> {
    static QCoro::Task<std::optional<QString>> read(std::shared_ptr<KeyValueStore> store, QString key) {
        return store->getString(std::move(key));
    }
    static QCoro::Task<> write(std::shared_ptr<KeyValueStore> store, QString key, QString value) {
        return store->setString(std::move(key), std::move(value));
    }
};

template <>
struct SettingCodec<bool> {
    static QCoro::Task<std::optional<bool>> read(std::shared_ptr<KeyValueStore> store, QString key) {
        return store->getBool(std::move(key));
    }
    static QCoro::Task<> write(std::shared_ptr<KeyValueStore> store, QString key, bool value) {
        return store->setBool(std::move(key), value);
    }
};

template <>
struct SettingCodec<qint64> {
    static QCoro::Task<std::optional<qint64>> read(std::shared_ptr<KeyValueStore> store, QString key) {
        return store->getInt(std::move(key));
    }
    static QCoro::Task<> write(std::shared_ptr<KeyValueStore> store, QString key, qint64 value) {
        return store->setInt(std::move(key), value);
    }
};

template <>
struct SettingCodec<double> {
    static QCoro::Task<std::optional<double>> read(std::shared_ptr<KeyValueStore> store, QString key) {
        return store->getDouble(std::move(key));
    }
    static QCoro::Task<> write(std::shared_ptr<KeyValueStore> store, QString key, double value) {
        return store->setDouble(std::move(key), value);
    }
};

template <>
struct SettingCodec<QStringList> {
    static QCoro::Task<std::optional<QStringList>> read(std::shared_ptr<KeyValueStore> store, QString key) {
        return store->getStringList(std::move(key));
    }
    static QCoro::Task<> write(std::shared_ptr<KeyValueStore> store, QString key, QStringList value) {
        return store->setStringList(std::move(key), std::move(value));
    }
};

// An enumeration is stored as its persisted text (key(E)); an empty or unknown text reads
// as nothing stored.
template <typename E>
struct SettingCodec<E, std::enable_if_t<std::is_enum_v<E>>> {
    static QCoro::Task<std::optional<E>> read(std::shared_ptr<KeyValueStore> store, QString name) {
        const auto text = co_await store->getString(std::move(name));
        if (!text || text->isEmpty()) co_return std::nullopt;
        co_return fromKey<E>(*text);
    }
    static QCoro::Task<> write(std::shared_ptr<KeyValueStore> store, QString name, E value) {
        return store->setString(std::move(name), key(value));
    }
};

template <typename T>
struct SettingStoredType {
    using type = T;
};
template <typename T>
struct SettingStoredType<std::optional<T>> {
    using type = T;
};

// A typed preference: the key it is stored under, the value its getter gives when nothing
// usable is stored, and how its values are stored. T is what the getter gives: an
// std::optional<V> reads as std::nullopt when absent; any other T reads as `fallback`.
template <typename T, typename Codec = SettingCodec<typename SettingStoredType<T>::type>>
struct Setting {
    using Value = T;
    using Stored = typename SettingStoredType<T>::type;  // what the setter takes

    const char *key;
    T fallback{};
};

// The getter and setter pair of a typed setting, inside the class that has the generic
// get(setting) and set(setting, value) (Preferences): `getter()` gives the setting's
// value, `setter(value)` stores one. The types are the setting's own.
#define NIMBRA_SETTING_ACCESSORS(getter, setter, setting)                                     \
    QCoro::Task<std::remove_cvref_t<decltype(setting)>::Value> getter() { return get(setting); } \
    QCoro::Task<> setter(std::remove_cvref_t<decltype(setting)>::Stored value) { return set(setting, std::move(value)); }

}  // namespace nimbra
