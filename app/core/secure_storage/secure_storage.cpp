#include "core/secure_storage/secure_storage.h"

#include "domain/error.h"
#include "core/utils/inter_process_lock.h"
#include "domain/json.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sodium.h>

#include <array>
#include <filesystem>
#include <optional>

namespace nimbra {

namespace {

constexpr char kMagic[] = {'N', 'M', 'B', 'S'};
constexpr unsigned char kVersion = 1;
constexpr size_t kHeaderBytes = sizeof(kMagic) + 1;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == SecureStorage::kKeyBytes);

QByteArray header() {
    QByteArray bytes(kMagic, sizeof(kMagic));
    bytes.append(static_cast<char>(kVersion));
    return bytes;
}

// A file whose content the key at hand does not open: another key, damage, another format.
Error corrupt(const QString &path, const QString &why) {
    return Error(QStringLiteral("The secure storage file %1 cannot be opened: %2").arg(path, why),
                 ErrorCode::secureStorageCorrupt);
}

bool isUnreadable(const Error &error) { return error.code() == ErrorCode::secureStorageCorrupt; }

void wipe(QByteArray &bytes) {
    if (!bytes.isEmpty()) sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
}

void wipe(std::string &text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
}

void ensureSodium() {
    static const int result = sodium_init();
    if (result < 0) throw Error(QStringLiteral("libsodium could not be initialised"), ErrorCode::secureStorageCrypto);
}

}  // namespace

// The master key, wiped from memory when the last user lets go of it.
class SecureStorage::MasterKey {
public:
    explicit MasterKey(const unsigned char *bytes) { std::copy(bytes, bytes + kKeyBytes, bytes_.begin()); }
    ~MasterKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
    MasterKey(const MasterKey &) = delete;
    MasterKey &operator=(const MasterKey &) = delete;
    const unsigned char *data() const { return bytes_.data(); }

private:
    std::array<unsigned char, kKeyBytes> bytes_{};
};

namespace {

using Entries = QMap<QString, QString>;
using MasterKey = SecureStorage::MasterKey;

Entries loadFile(const QString &path, const MasterKey &key) {
    QFile file(path);
    if (!file.exists()) return {};
    // Not a reason to start afresh: the content may be fine once the file can be read.
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("Cannot read the secure storage file %1: %2").arg(path, file.errorString()),
                    ErrorCode::secureStorageRead);
    }
    const QByteArray bytes = file.readAll();
    const QByteArray expectedHeader = header();
    if (static_cast<size_t>(bytes.size()) < kHeaderBytes + kNonceBytes + kTagBytes || !bytes.startsWith(expectedHeader)) {
        throw corrupt(path, QStringLiteral("unknown format or version"));
    }
    const auto *nonce = reinterpret_cast<const unsigned char *>(bytes.constData()) + kHeaderBytes;
    const auto *sealed = nonce + kNonceBytes;
    const size_t sealedBytes = static_cast<size_t>(bytes.size()) - kHeaderBytes - kNonceBytes;
    std::string plain(sealedBytes - kTagBytes, '\0');
    unsigned long long plainBytes = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char *>(plain.data()), &plainBytes, nullptr, sealed, sealedBytes,
            reinterpret_cast<const unsigned char *>(expectedHeader.constData()), kHeaderBytes, nonce, key.data()) != 0) {
        throw corrupt(path, QStringLiteral("authentication failed (a damaged file or another key)"));
    }
    plain.resize(plainBytes);
    Json object;
    try {
        object = Json::parse(plain);
    } catch (const Json::exception &) {
        wipe(plain);
        throw corrupt(path, QStringLiteral("the sealed content is not JSON"));
    }
    wipe(plain);
    if (!object.is_object()) throw corrupt(path, QStringLiteral("the sealed content is not an object"));
    Entries entries;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it->is_string()) throw corrupt(path, QStringLiteral("an entry is not a text"));
        std::string &value = it->get_ref<std::string &>();
        entries.insert(fromUtf8(it.key()), fromUtf8(value));
        wipe(value);
    }
    return entries;
}

void sealFile(const QString &path, const MasterKey &key, const Entries &entries) {
    Json object = Json::object();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) object[toUtf8(it.key())] = toUtf8(it.value());
    std::string plain = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    for (auto &member : object) wipe(member.get_ref<std::string &>());

    QByteArray out = header();
    out.resize(static_cast<qsizetype>(kHeaderBytes + kNonceBytes + plain.size() + kTagBytes));
    auto *nonce = reinterpret_cast<unsigned char *>(out.data()) + kHeaderBytes;
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long sealedBytes = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &sealedBytes,
                                               reinterpret_cast<const unsigned char *>(plain.data()), plain.size(),
                                               reinterpret_cast<const unsigned char *>(out.constData()), kHeaderBytes,
                                               nullptr, nonce, key.data());
    wipe(plain);

    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit()) {
        throw Error(QStringLiteral("Cannot write the secure storage file %1: %2").arg(path, file.errorString()),
                    ErrorCode::secureStorageWrite);
    }
}

// Every write replaces the file (QSaveFile renames), so its size and modification time,
// to the nanosecond, tell whether the decrypted copy still matches it, also after a
// write by another process sharing the data folder.
struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type time{};
    bool operator==(const FileStamp &) const = default;
};

std::optional<FileStamp> stampOf(const QString &path) {
    std::error_code ec;
    const std::filesystem::path file(path.toStdU16String());
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    const auto time = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return FileStamp{size, time};
}

// True when the file is absent or `key` opens it; I/O failures still throw.
bool opensWith(const QString &path, const MasterKey &key) {
    try {
        loadFile(path, key);
        return true;
    } catch (const Error &e) {
        if (isUnreadable(e)) return false;
        throw;
    }
}

// Renames the file to "<file>.unreadable-<UTC time>" (a counter added when that is
// taken) and returns the new path.
QString moveAside(const QString &path, const QDateTime &now) {
    const QString stem = path + QStringLiteral(".unreadable-") + now.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = stem;
    for (int n = 2; QFileInfo::exists(aside); ++n) aside = stem + QLatin1Char('-') + QString::number(n);
    QFile file(path);
    if (!file.rename(aside)) {
        throw Error(QStringLiteral("Cannot move the unreadable secure storage file %1 aside: %2").arg(path, file.errorString()),
                    ErrorCode::secureStorageWrite);
    }
    return aside;
}

}  // namespace

struct SecureStorage::Cache {
    std::optional<FileStamp> stamp;
    Entries entries;

    Entries load(const QString &path, const MasterKey &key) {
        const auto now = stampOf(path);
        if (now && stamp == now) return entries;
        entries = loadFile(path, key);
        stamp = now;
        return entries;
    }
    void stored(const QString &path, const Entries &written) {
        entries = written;
        stamp = stampOf(path);
    }
};


SecureStorage::SecureStorage(QString filePath, std::shared_ptr<AbstractMasterKeyStore> keyStore,
                             std::shared_ptr<const Clock> clock)
    : filePath_(std::move(filePath)),
      keyStore_(std::move(keyStore)),
      clock_(std::move(clock)),
      worker_(std::make_unique<SerialWorker>()),
      cache_(std::make_shared<Cache>()) {
    ensureSodium();
}

SecureStorage::~SecureStorage() = default;

QCoro::Task<std::shared_ptr<const SecureStorage::MasterKey>> SecureStorage::masterKey() {
    while (!key_) {
        // When a fetch that this call only joined fails, the call tries again itself.
        const bool joining = opening_.running();
        auto opening = opening_.run([this] { return openKey(); });
        try {
            key_ = co_await std::move(opening);
        } catch (...) {
            if (!joining) throw;
        }
    }
    std::shared_ptr<const MasterKey> key = key_;
    co_return key;
}

void SecureStorage::forgetKey(const std::shared_ptr<const MasterKey> &stale) {
    if (key_ == stale) key_.reset();
}

QCoro::Task<std::shared_ptr<const SecureStorage::MasterKey>> SecureStorage::openKey() {
    auto keyStore = keyStore_;
    const QString path = filePath_;
    // Held from reading the keystore to the file matching the key: a second process
    // opening at the same moment waits, then finds this key. Taken off the serial
    // worker, where a write of this process may be waiting for this very lock.
    auto locking = runInWorker([path] { return std::make_shared<InterProcessLock>(path, ErrorCode::secureStorageLocked); });
    const std::shared_ptr<InterProcessLock> lock = co_await std::move(locking);

    std::optional<QByteArray> stored;
    try {
        stored = co_await keyStore->readKey();
    } catch (const Error &e) {
        // An entry that is no key opens nothing: start afresh as without one. A keystore
        // that cannot be reached goes to the caller and changes nothing.
        if (e.code() != ErrorCode::keystoreDamaged) throw;
    }
    if (stored && stored->size() != kKeyBytes) {
        wipe(*stored);
        stored.reset();
    }
    if (!stored) {
        auto fresh = startAfresh(QFileInfo::exists(path));
        co_return co_await std::move(fresh);
    }
    auto key = std::make_shared<const MasterKey>(reinterpret_cast<const unsigned char *>(stored->constData()));
    wipe(*stored);
    auto checking = runInWorker([path, key] { return opensWith(path, *key); });
    const bool opens = co_await std::move(checking);
    if (opens) co_return key;
    auto fresh = startAfresh(true);
    co_return co_await std::move(fresh);
}

// Under the file lock: a new key in the keystore first, then the unreadable file moved
// aside and a fresh one sealed. A failed keystore write leaves everything as it was.
QCoro::Task<std::shared_ptr<const SecureStorage::MasterKey>> SecureStorage::startAfresh(bool fileExists) {
    auto keyStore = keyStore_;
    const QString path = filePath_;
    const QDateTime now = clock_->now();
    std::array<unsigned char, kKeyBytes> fresh{};
    randombytes_buf(fresh.data(), fresh.size());
    auto key = std::make_shared<const MasterKey>(fresh.data());
    QByteArray forKeystore(reinterpret_cast<const char *>(fresh.data()), kKeyBytes);
    sodium_memzero(fresh.data(), fresh.size());
    co_await keyStore->writeKey(std::move(forKeystore));
    // The file is created right away so that its presence always means "a key exists".
    auto created = runInWorker([path, key, fileExists, now] {
        Entries entries;
        if (fileExists) entries.insert(QLatin1String(kSecureStorageResetNoticeKey), moveAside(path, now));
        sealFile(path, *key, entries);
    });
    co_await std::move(created);
    co_return key;
}

// Both retry once after the file did not open with the key in hand: another process may
// have started the storage afresh under a new key, and opening the key again adopts it
// (or starts afresh here when even the keystore's key does not open the file).
QCoro::Task<SecureStorage::Entries> SecureStorage::load() {
    for (int attempt = 0;; ++attempt) {
        auto key = co_await masterKey();
        auto loaded = worker_->run([path = filePath_, key, cache = cache_] { return cache->load(path, *key); });
        try {
            co_return co_await std::move(loaded);
        } catch (const Error &e) {
            if (attempt > 0 || !isUnreadable(e)) throw;
        }
        forgetKey(key);
    }
}

QCoro::Task<> SecureStorage::modify(std::function<bool(Entries &)> change) {
    for (int attempt = 0;; ++attempt) {
        auto key = co_await masterKey();
        auto modified = worker_->run([path = filePath_, key, cache = cache_, change] {
            const InterProcessLock lock(path, ErrorCode::secureStorageLocked);
            Entries entries = cache->load(path, *key);
            if (!change(entries)) return;
            sealFile(path, *key, entries);
            cache->stored(path, entries);
        });
        try {
            co_await std::move(modified);
            co_return;
        } catch (const Error &e) {
            if (attempt > 0 || !isUnreadable(e)) throw;
        }
        forgetKey(key);
    }
}

QCoro::Task<std::optional<QString>> SecureStorage::read(QString key) {
    const Entries entries = co_await load();
    auto it = entries.constFind(key);
    co_return it == entries.cend() ? std::nullopt : std::optional<QString>(it.value());
}

QCoro::Task<> SecureStorage::write(QString key, QString value) {
    return modify([key, value](Entries &entries) {
        entries.insert(key, value);
        return true;
    });
}

QCoro::Task<> SecureStorage::remove(QString key) {
    return modify([key](Entries &entries) { return entries.remove(key) > 0; });
}

QCoro::Task<bool> SecureStorage::containsKey(QString key) { co_return (co_await load()).contains(key); }

QCoro::Task<QMap<QString, QString>> SecureStorage::readAll() { return load(); }

QCoro::Task<std::optional<QString>> SecureStorage::take(QString key) {
    auto taken = std::make_shared<std::optional<QString>>();
    auto taking = modify([key, taken](Entries &entries) {
        const auto it = entries.constFind(key);
        if (it == entries.cend()) return false;
        *taken = it.value();
        entries.erase(it);
        return true;
    });
    co_await std::move(taking);
    co_return *taken;
}

}  // namespace nimbra
