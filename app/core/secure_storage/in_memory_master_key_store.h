#pragma once

#include "core/secure_storage/abstract_master_key_store.h"

#include <QString>

namespace nimbra {

// A master key held in memory, for tests. It can also act as an unavailable keystore.
class InMemoryMasterKeyStore final : public AbstractMasterKeyStore {
public:
    InMemoryMasterKeyStore() = default;
    explicit InMemoryMasterKeyStore(QByteArray key) : key_(std::move(key)) {}
    ~InMemoryMasterKeyStore() override;

    QCoro::Task<std::optional<QByteArray>> readKey() override;
    QCoro::Task<> writeKey(QByteArray key) override;

    const std::optional<QByteArray> &key() const { return key_; }
    // While set, every call fails as a missing keystore would, with this detail.
    void setUnavailable(std::optional<QString> detail) { unavailable_ = std::move(detail); }
    int writeCount() const { return writeCount_; }
    // Drops the key, as a keyring reset does.
    void forgetKey();

private:
    std::optional<QByteArray> key_;
    std::optional<QString> unavailable_;
    int writeCount_ = 0;
};

}  // namespace nimbra
