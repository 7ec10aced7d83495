/*
 * Keeps a test master key in an optional byte array. Reads and writes fail with
 * keystoreUnavailable while an unavailability detail is set, and the key bytes are zeroed before
 * the key is dropped.
 */
#include "core/secure_storage/in_memory_master_key_store.h"

#include "domain/error.h"

#include <sodium.h>

namespace nimbra {

InMemoryMasterKeyStore::~InMemoryMasterKeyStore() {
    if (key_) sodium_memzero(key_->data(), static_cast<size_t>(key_->size()));
}

void InMemoryMasterKeyStore::forgetKey() {
    if (key_) sodium_memzero(key_->data(), static_cast<size_t>(key_->size()));
    key_.reset();
}

// The check runs inside the coroutine, so the error reaches the caller when the task is awaited.
QCoro::Task<std::optional<QByteArray>> InMemoryMasterKeyStore::readKey() {
    if (unavailable_) {
        throw Error(QStringLiteral("The system keystore is not available (in-memory test keystore): %1").arg(*unavailable_),
                    ErrorCode::keystoreUnavailable);
    }
    std::optional<QByteArray> copy = key_;
    co_return copy;
}

// writeCount_ counts only writes that passed the availability check; a failing call throws before
// the key or the counter changes.
QCoro::Task<> InMemoryMasterKeyStore::writeKey(QByteArray key) {
    if (unavailable_) {
        throw Error(QStringLiteral("The system keystore is not available (in-memory test keystore): %1").arg(*unavailable_),
                    ErrorCode::keystoreUnavailable);
    }
    key_ = std::move(key);
    ++writeCount_;
    co_return;
}

}  // namespace nimbra
