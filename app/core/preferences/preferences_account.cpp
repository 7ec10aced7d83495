#include "core/preferences/preferences.h"

#include "core/preferences/preference_storage.h"

namespace nimbra {

using namespace preference_storage;

QCoro::Task<std::optional<QString>> Preferences::readAccountValue(QString key) {
    // Hold our own references: the coroutine must not rely on `this` across awaits.
    auto store = store_;
    auto secure = secureStorage_;
    // Older versions kept the account values in the plain store: the first read moves a
    // value found there into the secure storage, then removes the plain copy (only if it
    // is still the value that was moved), so a crash in between loses nothing.
    const std::optional<QString> legacy = co_await store->getString(key);
    if (legacy) {
        co_await secure->write(key, *legacy);
        auto removeLegacy = store->update([name = toUtf8(key), value = toUtf8(*legacy)](Json &map) {
            auto it = map.find(name);
            if (it != map.end() && *it == value) map.erase(it);
        });
        co_await std::move(removeLegacy);
        co_return legacy;
    }
    co_return co_await secure->read(key);
}

QCoro::Task<> Preferences::writeAccountValue(QString key, QString value) {
    auto store = store_;
    auto secure = secureStorage_;
    // A plain copy left by an older version must not resurface over the new value.
    co_await store->remove(key);
    co_await secure->write(key, value);
}

QCoro::Task<std::optional<QString>> Preferences::subscriptionUrl() { return readAccountValue(keyText(SecureStorageKeys::subscriptionUrl)); }

QCoro::Task<> Preferences::setSubscriptionUrl(QString url) {
    return writeAccountValue(keyText(SecureStorageKeys::subscriptionUrl), url);
}

QCoro::Task<> Preferences::removeSubscriptionUrl() {
    auto store = store_;
    auto secure = secureStorage_;
    const QString key = keyText(SecureStorageKeys::subscriptionUrl);
    co_await store->remove(key);
    co_await secure->remove(key);
}

QCoro::Task<std::optional<QString>> Preferences::takeSecureStorageResetNotice() {
    return secureStorage_->take(QLatin1String(kSecureStorageResetNoticeKey));
}

QCoro::Task<std::optional<QString>> Preferences::cachedSubscriptionBody() {
    return readAccountValue(keyText(SecureStorageKeys::cachedSubscriptionBody));
}

QCoro::Task<> Preferences::setCachedSubscriptionBody(QString body) {
    return writeAccountValue(keyText(SecureStorageKeys::cachedSubscriptionBody), body);
}

}  // namespace nimbra
