/*
 * Stores the master key in the platform keystore through QtKeychain read and write jobs, one entry
 * per data directory. Each call builds a job, runs it until it finishes, then maps the job's
 * error. A missing entry reads as no key, other job errors become keystoreUnavailable, and stored
 * text that is not valid Base64 becomes keystoreDamaged. Encoded copies of the key are zeroed once
 * they are no longer needed.
 */
#include "core/secure_storage/keychain_master_key_store.h"

#include "domain/error.h"

#include <QCoro/QCoroSignal>
#include <QCryptographicHash>
#include <QDir>

#include <qt6keychain/keychain.h>
#include <sodium.h>

#include <memory>

namespace nimbra {

namespace {

#ifdef Q_OS_WIN
constexpr char kKeystoreName[] = "Windows Credential Manager";
#else
constexpr char kKeystoreName[] = "Secret Service";
#endif

// Lets JobPtr free jobs with deleteLater, so a job is destroyed once control returns to the event
// loop rather than at once.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};
template <typename T>
using JobPtr = std::unique_ptr<T, DeleteLater>;

Error unavailable(const QString &detail) {
    return Error(QStringLiteral("The system keystore is not available (%1): %2").arg(QLatin1String(kKeystoreName), detail),
                 ErrorCode::keystoreUnavailable);
}

// Starts the job and waits for its end. The finished signal is watched before the start
// in case a backend reports an error synchronously.
QCoro::Task<> runJob(QKeychain::Job *job) {
    // The flag lives in a shared_ptr because the connected lambda can outlive this frame. If
    // start() already finished the job, waiting for the signal would never resume, so the wait is
    // skipped.
    auto finished = std::make_shared<bool>(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [finished] { *finished = true; });
    job->start();
    if (!*finished) co_await qCoro(job, &QKeychain::Job::finished);
}

}  // namespace

KeychainMasterKeyStore::KeychainMasterKeyStore(const QString &dataDir) : keyName_(keyNameFor(dataDir)) {}

// Using the absolute path makes relative and absolute spellings of one directory give the same
// name. The 64-digit hex digest is cut to its first 16 digits.
QString KeychainMasterKeyStore::keyNameFor(const QString &dataDir) {
    const QByteArray digest =
        QCryptographicHash::hash(QDir(dataDir).absolutePath().toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("secure-storage-master-key-") + QString::fromLatin1(digest.left(16));
}

QCoro::Task<std::optional<QByteArray>> KeychainMasterKeyStore::readKey() {
    JobPtr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(QLatin1String(kServiceName)));
    // Without auto-delete, the job stays alive after finishing so that its error and text can
    // still be read. JobPtr frees it when the coroutine ends.
    job->setAutoDelete(false);
    job->setKey(keyName_);
    co_await runJob(job.get());
    if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
    if (job->error() != QKeychain::NoError) throw unavailable(job->errorString());
    QByteArray encoded = job->textData().toLatin1();
    // The Base64 decoding is strict, so any invalid character fails the decoding instead of being
    // skipped.
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    sodium_memzero(encoded.data(), static_cast<size_t>(encoded.size()));
    if (!decoded) {
        throw Error(QStringLiteral("The system keystore holds a damaged secure-storage key"), ErrorCode::keystoreDamaged);
    }
    co_return std::move(*decoded);
}

QCoro::Task<> KeychainMasterKeyStore::writeKey(QByteArray key) {
    JobPtr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(QLatin1String(kServiceName)));
    job->setAutoDelete(false);
    job->setKey(keyName_);
    QByteArray encoded = key.toBase64();
    job->setTextData(QString::fromLatin1(encoded));
    sodium_memzero(encoded.data(), static_cast<size_t>(encoded.size()));
    // Both the Base64 copy and the by-value key are zeroed once the job holds the text, before the
    // wait.
    sodium_memzero(key.data(), static_cast<size_t>(key.size()));
    co_await runJob(job.get());
    // A failed write changes nothing the caller can rely on and is reported as
    // keystoreUnavailable.
    if (job->error() != QKeychain::NoError) throw unavailable(job->errorString());
}

}  // namespace nimbra
