#include "core/error.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/keychain_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

using namespace nimbra;

namespace {

QByteArray fileBytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QString errorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const Error &e) {
        return e.code().value_or(QStringLiteral("<no code>")) + QStringLiteral(": ") + e.message();
    }
    return QStringLiteral("<no error>");
}

const QString kNonAscii = QStringLiteral("пароль-ü-😀-\"quoted\"\n");

// The full round trip every implementation of the key store must carry.
void roundTrip(const std::function<std::unique_ptr<SecureStorage>()> &open) {
    {
        auto storage = open();
        EXPECT_EQ(test::await(storage->read(QStringLiteral("missing"))), std::nullopt);
        EXPECT_FALSE(test::await(storage->containsKey(QStringLiteral("missing"))));
        test::await(storage->write(QStringLiteral("subscriptionUrl"), QStringLiteral("https://example.com/sub/abc")));
        test::await(storage->write(QStringLiteral("ключ"), kNonAscii));
        test::await(storage->write(QStringLiteral("empty"), QString()));
        test::await(storage->write(QStringLiteral("gone"), QStringLiteral("soon")));
        test::await(storage->remove(QStringLiteral("gone")));
        test::await(storage->remove(QStringLiteral("never there")));
        test::await(storage->write(QStringLiteral("subscriptionUrl"), QStringLiteral("https://example.com/sub/new")));
    }
    // A fresh instance, as after a restart, sees the same entries.
    auto storage = open();
    EXPECT_EQ(test::await(storage->read(QStringLiteral("ключ"))), kNonAscii);
    EXPECT_EQ(test::await(storage->read(QStringLiteral("empty"))), QString());
    EXPECT_TRUE(test::await(storage->containsKey(QStringLiteral("empty"))));
    EXPECT_FALSE(test::await(storage->containsKey(QStringLiteral("gone"))));
    const QMap<QString, QString> expected{{QStringLiteral("subscriptionUrl"), QStringLiteral("https://example.com/sub/new")},
                                          {QStringLiteral("ключ"), kNonAscii},
                                          {QStringLiteral("empty"), QString()}};
    EXPECT_EQ(test::await(storage->readAll()), expected);
}

class SecureStorageTest : public test::TempDirTest {
protected:
    QString file = path(QStringLiteral("secure_storage.bin"));
    std::shared_ptr<InMemoryMasterKeyStore> keys = std::make_shared<InMemoryMasterKeyStore>();
    std::unique_ptr<SecureStorage> open() { return std::make_unique<SecureStorage>(file, keys); }
};

}  // namespace

TEST_F(SecureStorageTest, RoundTripWithAnInMemoryKey) {
    roundTrip([this] { return open(); });
    ASSERT_TRUE(keys->key());
    EXPECT_EQ(keys->key()->size(), SecureStorage::kKeyBytes);
    EXPECT_EQ(keys->writeCount(), 1) << "the key is made once and then reused";
}

TEST_F(SecureStorageTest, NothingStoredIsReadableInTheFile) {
    auto storage = open();
    const QString secretKey = QStringLiteral("vaultEntries");
    const QString secret = QStringLiteral("correct horse battery staple ") + kNonAscii;
    test::await(storage->write(secretKey, secret));
    const QByteArray first = fileBytes(file);
    ASSERT_FALSE(first.isEmpty());
    EXPECT_TRUE(first.startsWith(QByteArray("NMBS\x01", 5)));
    for (const QByteArray &needle : {secret.toUtf8(), secretKey.toUtf8(), QByteArray("correct horse"), QByteArray("{\"")}) {
        EXPECT_FALSE(first.contains(needle)) << needle.constData();
    }
    // Re-sealing the same content uses a fresh nonce, so the bytes change completely.
    test::await(storage->write(secretKey, secret));
    const QByteArray second = fileBytes(file);
    EXPECT_EQ(second.size(), first.size());
    EXPECT_NE(second.mid(5, 24), first.mid(5, 24));
    EXPECT_NE(second.mid(29), first.mid(29));
}

TEST_F(SecureStorageTest, AReaderSeesWhatAnotherWriterStoredAndNoticesTampering) {
    // The reader keeps its decrypted copy only while the file is the same one.
    auto reader = open();
    auto writer = open();
    test::await(writer->write(QStringLiteral("k"), QStringLiteral("one")));
    EXPECT_EQ(test::await(reader->read(QStringLiteral("k"))), QStringLiteral("one"));
    test::await(writer->write(QStringLiteral("k"), QStringLiteral("two")));  // same size, a new file
    EXPECT_EQ(test::await(reader->read(QStringLiteral("k"))), QStringLiteral("two"));
    test::await(reader->write(QStringLiteral("other"), QStringLiteral("x")));
    EXPECT_EQ(test::await(writer->readAll()).size(), 2);

    QByteArray bytes = fileBytes(file);
    bytes[bytes.size() - 1] = static_cast<char>(bytes[bytes.size() - 1] ^ 0x01);
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
    out.close();
    EXPECT_THROW(test::await(reader->read(QStringLiteral("k"))), Error);
}

TEST_F(SecureStorageTest, ATamperedFileIsRejectedAndLeftAlone) {
    test::await(open()->write(QStringLiteral("k"), QStringLiteral("v")));
    const QByteArray good = fileBytes(file);
    const std::vector<std::pair<const char *, QByteArray>> damages = {
        {"header", QByteArray(good).replace(0, 1, "X")},
        {"version", QByteArray(good).replace(4, 1, "\x02")},
        {"nonce", QByteArray(good).replace(10, 1, QByteArray(1, char(good[10] ^ 1)))},
        {"ciphertext", QByteArray(good).replace(40, 1, QByteArray(1, char(good[40] ^ 0x80)))},
        {"tag", QByteArray(good).replace(good.size() - 1, 1, QByteArray(1, char(good[good.size() - 1] ^ 1)))},
        {"truncated", good.left(good.size() - 1)},
        {"too short", good.left(20)},
        {"empty", QByteArray()},
    };
    for (const auto &[what, bytes] : damages) {
        writeBytes(file, bytes);
        auto storage = open();
        EXPECT_TRUE(errorOf([&] { test::await(storage->read(QStringLiteral("k"))); }).startsWith("SECURE_STORAGE_CORRUPT"))
            << what;
        EXPECT_TRUE(errorOf([&] { test::await(storage->write(QStringLiteral("k"), QStringLiteral("x"))); })
                        .startsWith("SECURE_STORAGE_CORRUPT"))
            << what;
        EXPECT_EQ(fileBytes(file), bytes) << what << ": a failed open must not overwrite the file";
    }
}

TEST_F(SecureStorageTest, AnotherKeyCannotOpenTheFile) {
    test::await(open()->write(QStringLiteral("k"), QStringLiteral("v")));
    QByteArray otherKey(SecureStorage::kKeyBytes, '\x42');
    SecureStorage other(file, std::make_shared<InMemoryMasterKeyStore>(otherKey));
    const QString error = errorOf([&] { test::await(other.read(QStringLiteral("k"))); });
    EXPECT_TRUE(error.startsWith("SECURE_STORAGE_CORRUPT") && error.contains("authentication failed")) << qPrintable(error);

    SecureStorage wrongSize(file, std::make_shared<InMemoryMasterKeyStore>(QByteArray(16, 'k')));
    EXPECT_TRUE(errorOf([&] { test::await(wrongSize.read(QStringLiteral("k"))); }).startsWith("KEYSTORE_DAMAGED"));
}

TEST_F(SecureStorageTest, AFileWithoutItsKeyIsAnErrorNotAFreshStart) {
    writeBytes(file, QByteArray("NMBS\x01", 5) + QByteArray(64, 'x'));
    auto storage = open();
    const QString error = errorOf([&] { test::await(storage->write(QStringLiteral("k"), QStringLiteral("v"))); });
    EXPECT_TRUE(error.startsWith("SECURE_STORAGE_KEY_MISSING")) << qPrintable(error);
    EXPECT_EQ(keys->writeCount(), 0) << "no new key may replace the lost one";
    EXPECT_EQ(fileBytes(file).size(), 69);
}

TEST_F(SecureStorageTest, AMissingKeystoreIsAnErrorAndNothingIsWritten) {
    keys->setUnavailable(QStringLiteral("locked"));
    auto storage = open();
    const QString error = errorOf([&] { test::await(storage->write(QStringLiteral("k"), QStringLiteral("v"))); });
    EXPECT_TRUE(error.startsWith("KEYSTORE_UNAVAILABLE: The system keystore is not available")) << qPrintable(error);
    EXPECT_FALSE(QFile::exists(file));
    // Once the keystore answers again the same instance works.
    keys->setUnavailable(std::nullopt);
    test::await(storage->write(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_EQ(test::await(storage->read(QStringLiteral("k"))), QStringLiteral("v"));
}

TEST_F(SecureStorageTest, OverlappingFirstUsesShareOneKeyAndLoseNoWrite) {
    auto storage = open();
    std::vector<QCoro::Task<>> writes;
    for (int i = 0; i < 30; ++i) writes.push_back(storage->write(QString::number(i), QStringLiteral("v%1").arg(i)));
    for (auto &write : writes) test::await(std::move(write));
    EXPECT_EQ(keys->writeCount(), 1);
    EXPECT_EQ(test::await(open()->readAll()).size(), 30);
}

TEST(KeychainMasterKeyStore, KeyNamesAreStablePerDataDirectory) {
    const QString a = KeychainMasterKeyStore::keyNameFor(QStringLiteral("/tmp/profile-a"));
    EXPECT_TRUE(a.startsWith(QStringLiteral("secure-storage-master-key-")));
    EXPECT_EQ(a.size(), 26 + 16);
    EXPECT_EQ(a, KeychainMasterKeyStore::keyNameFor(QStringLiteral("/tmp/profile-a/")));
    EXPECT_EQ(a, KeychainMasterKeyStore::keyNameFor(QStringLiteral("/tmp/./profile-a")));
    EXPECT_NE(a, KeychainMasterKeyStore::keyNameFor(QStringLiteral("/tmp/profile-b")));
}

TEST(KeychainMasterKeyStore, RoundTripThroughTheRealSecretService) {
    NIMBRA_REQUIRE_SECRET_SERVICE();
    QTemporaryDir dataDir;
    const QString file = dataDir.filePath(QStringLiteral("secure_storage.bin"));
    roundTrip([&] { return std::make_unique<SecureStorage>(file, std::make_shared<KeychainMasterKeyStore>(dataDir.path())); });

    // The key really lives in the keystore, Base64 of 32 bytes, and another data
    // directory has none.
    KeychainMasterKeyStore keystore(dataDir.path());
    const auto key = test::await(keystore.readKey());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), SecureStorage::kKeyBytes);
    QTemporaryDir otherDir;
    EXPECT_EQ(test::await(KeychainMasterKeyStore(otherDir.path()).readKey()), std::nullopt);
}

TEST(KeychainMasterKeyStore, NoSecretServiceIsAClearErrorWithoutPlaintextFallback) {
    // A process of its own, so that its D-Bus session is the broken one from the start.
    QTemporaryDir dataDir;
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + dataDir.filePath(QStringLiteral("no-such-bus")));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(NIMBRA_KEYSTORE_PROBE), {dataDir.path()});
    ASSERT_TRUE(probe.waitForFinished(120'000));
    const QString output = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    EXPECT_EQ(probe.exitCode(), 1) << qPrintable(output) << probe.readAllStandardError().constData();
    EXPECT_TRUE(output.startsWith(QStringLiteral("ERROR KEYSTORE_UNAVAILABLE: The system keystore is not available (Secret Service): ")))
        << qPrintable(output);
    EXPECT_EQ(QDir(dataDir.path()).entryList(QDir::Files), QStringList()) << "nothing may be written without the keystore";
}
