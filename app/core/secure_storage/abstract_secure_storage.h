#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <optional>

namespace nimbra {

// After the storage could not be read and started afresh (its key gone from the system
// keystore, or a file that key cannot open), the fresh storage holds this entry, the path
// the unreadable file was moved to, until someone takes it to tell the user.
inline constexpr char kSecureStorageResetNoticeKey[] = "secureStorageResetNotice";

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
    // Removes the entry and gives back what it held, in one step: of two processes taking
    // the same entry at once, only one gets it.
    virtual QCoro::Task<std::optional<QString>> take(QString key) = 0;
};

}  // namespace nimbra
