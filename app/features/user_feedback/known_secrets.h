#pragma once

#include <QCoro/QCoroTask>
#include <QStringList>

#include <memory>

namespace nimbra {

class AbstractSecureStorage;

// The account's secrets as the secure storage holds them, for masking logs: the
// subscription URL and its last path part and query values (an access code is the URL's
// last part), the control interface's secret and the account's tokens. Empty when the
// storage is missing or cannot be read; never throws.
QCoro::Task<QStringList> readKnownSecrets(std::shared_ptr<AbstractSecureStorage> storage);

// The parts of a subscription URL that are secrets of their own.
QStringList subscriptionUrlSecrets(const QString &url);

}  // namespace nimbra
