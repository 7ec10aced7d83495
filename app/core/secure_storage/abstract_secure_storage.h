#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <optional>

namespace nimbra {

// Encrypted key-value storage for the few secrets of the client (subscription URL,
// cached subscription body, control-interface secret and ports, the vault).
// Every operation fails with nimbra::Error when the storage cannot be opened.
class AbstractSecureStorage {
public:
    virtual ~AbstractSecureStorage() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
    virtual QCoro::Task<bool> containsKey(QString key) = 0;
    virtual QCoro::Task<QMap<QString, QString>> readAll() = 0;
};

}  // namespace nimbra
