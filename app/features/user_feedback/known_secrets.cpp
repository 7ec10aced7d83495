/*
 * Gathers secret strings from the secure storage for masking logs. readKnownSecrets reads five
 * keys in a fixed order and skips missing or empty values. It expands the subscription URL through
 * subscriptionUrlSecrets into the whole URL, its last path segment and each decoded query value.
 */
#include "features/user_feedback/known_secrets.h"

#include "core/preferences/preference_keys.h"
#include "core/secure_storage/abstract_secure_storage.h"

#include <QUrl>
#include <QUrlQuery>

namespace nimbra {

QStringList subscriptionUrlSecrets(const QString &url) {
    QStringList secrets{url};
    const QUrl parsed(url.trimmed());
    const QStringList path = parsed.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!path.isEmpty()) secrets << path.last();
    for (const auto &[key, value] : QUrlQuery(parsed).queryItems(QUrl::FullyDecoded)) secrets << value;
    return secrets;
}

QCoro::Task<QStringList> readKnownSecrets(std::shared_ptr<AbstractSecureStorage> storage) {
    QStringList secrets;
    if (!storage) co_return secrets;
    const char *const keys[] = {SecureStorageKeys::subscriptionUrl, SecureStorageKeys::clashApiToken,
                                SecureStorageKeys::accessToken, SecureStorageKeys::deviceToken,
                                SecureStorageKeys::userId};
    for (const char *key : keys) {
        // The first failed read ends the loop and returns what earlier keys gave.
        try {
            auto reading = storage->read(QString::fromLatin1(key));
            const std::optional<QString> value = co_await std::move(reading);
            if (!value || value->isEmpty()) continue;
            // Comparing pointers is enough here, because key comes from the array that holds this
            // very constant.
            if (key == SecureStorageKeys::subscriptionUrl) secrets << subscriptionUrlSecrets(*value);
            else secrets << *value;
        } catch (const std::exception &) {
            // Without the storage the patterns alone mask.
            co_return secrets;
        }
    }
    co_return secrets;
}

}  // namespace nimbra
