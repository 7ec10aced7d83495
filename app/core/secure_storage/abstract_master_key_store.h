#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>

#include <optional>

namespace nimbra {

// Where the secure storage's master key is kept, outside its file: the system keystore
// in the client, memory in tests.
class AbstractMasterKeyStore {
public:
    virtual ~AbstractMasterKeyStore() = default;
    // The stored key, or std::nullopt when none is stored. Fails with nimbra::Error
    // (code keystoreUnavailable) when the keystore cannot be reached or is locked.
    virtual QCoro::Task<std::optional<QByteArray>> readKey() = 0;
    virtual QCoro::Task<> writeKey(QByteArray key) = 0;
};

}  // namespace nimbra
