#pragma once

#include "core/secure_storage/abstract_master_key_store.h"

#include <QString>

namespace nimbra {

// Keeps the master key, Base64-encoded, in the system keystore through QtKeychain
// (Secret Service on Linux, Credential Manager on Windows) under the service
// "Nimbra VPN". Each data directory has its own entry, so two profiles never share a
// key. There is no plaintext fallback: without a keystore every call fails.
class KeychainMasterKeyStore final : public AbstractMasterKeyStore {
public:
    static constexpr char kServiceName[] = "Nimbra VPN";

    explicit KeychainMasterKeyStore(const QString &dataDir);

    QCoro::Task<std::optional<QByteArray>> readKey() override;
    QCoro::Task<> writeKey(QByteArray key) override;

    // "secure-storage-master-key-" + the first 16 hex digits of the SHA-256 of the
    // absolute data directory path.
    static QString keyNameFor(const QString &dataDir);
    const QString &keyName() const { return keyName_; }

private:
    QString keyName_;
};

}  // namespace nimbra
