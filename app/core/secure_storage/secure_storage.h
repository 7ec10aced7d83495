#pragma once

#include "core/async/clock.h"
#include "core/async/shared_task.h"
#include "core/async/workers.h"
#include "core/secure_storage/abstract_master_key_store.h"
#include "core/secure_storage/abstract_secure_storage.h"

#include <QString>

#include <memory>

namespace nimbra {

// The client's secrets in one file sealed with XChaCha20-Poly1305 under a random 256-bit
// master key kept by an AbstractMasterKeyStore (the system keystore in the client).
//
// File: the 5-byte header "NMBS" + version 1 (also the associated data), a fresh random
// 24-byte nonce, then the sealed compact JSON object of all entries (text -> text).
// Every write re-seals the whole file atomically (QSaveFile); file work runs in issue
// order on one worker thread.
//
// Every read-modify-write, and the opening of the key, holds "<file>.lock": the window
// and nimbractl sharing a data folder never lose each other's writes, and two first uses
// at once never make two keys.
//
// On first use, with no key and no file, a key is generated, stored in the keystore and
// an empty file created. When the file cannot be opened with what the keystore holds (no
// key after a keyring reset, a damaged key, or a file that key does not open), the file
// is moved aside, renamed "<file>.unreadable-<UTC time>", and the storage starts afresh
// under a new key; the fresh file holds kSecureStorageResetNoticeKey (the path moved to)
// so that the user is told once that the account must be linked again. A keystore that
// cannot be reached is an error and changes nothing; nothing is ever stored in clear.
class SecureStorage final : public AbstractSecureStorage {
public:
    static constexpr int kKeyBytes = 32;

    // `clock` dates the name of a file moved aside.
    SecureStorage(QString filePath, std::shared_ptr<AbstractMasterKeyStore> keyStore,
                  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());
    ~SecureStorage() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<bool> containsKey(QString key) override;
    QCoro::Task<QMap<QString, QString>> readAll() override;
    QCoro::Task<std::optional<QString>> take(QString key) override;

    const QString &filePath() const { return filePath_; }

    class MasterKey;

private:
    using Entries = QMap<QString, QString>;
    QCoro::Task<std::shared_ptr<const MasterKey>> masterKey();
    QCoro::Task<std::shared_ptr<const MasterKey>> openKey();
    QCoro::Task<std::shared_ptr<const MasterKey>> startAfresh(bool fileExists);
    // After the file did not open with `stale`: the next use fetches the key again.
    void forgetKey(const std::shared_ptr<const MasterKey> &stale);
    QCoro::Task<Entries> load();
    QCoro::Task<> modify(std::function<bool(Entries &entries)> change);

    QString filePath_;
    std::shared_ptr<AbstractMasterKeyStore> keyStore_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<const MasterKey> key_;
    // Operations that arrive while the key is being fetched wait for that one fetch (the
    // file lock keeps other processes out of it).
    SharedTask<std::shared_ptr<const MasterKey>> opening_;
    std::unique_ptr<SerialWorker> worker_;
    // The last decrypted content, kept while the file on disk is unchanged: a large
    // cached subscription makes every read otherwise decrypt and parse it again. Only
    // the worker touches it.
    struct Cache;
    std::shared_ptr<Cache> cache_;
};

}  // namespace nimbra
