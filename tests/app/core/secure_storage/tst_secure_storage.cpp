/*
 * Tests an encrypted key-value storage that seals all its entries into one file under a master key
 * held by a key store. It runs first against an in-memory key store and a manual clock, then
 * against the system keystore through the Secret Service. The helpers read and write raw file
 * bytes and turn a thrown Error into "CODE: message" text, so failures compare as strings. The
 * fixture shares one key store and one clock between every instance it opens, which is what lets
 * separate instances see each other's file and key. Tests that need their own D-Bus session or
 * several processes start the probe binary and drive it through its standard input and output.
 */
#include "core/async/scheduler.h"
#include "domain/error.h"
#include "core/secure_storage/in_memory_master_key_store.h"
#include "core/secure_storage/keychain_master_key_store.h"
#include "core/secure_storage/secure_storage.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <qt6keychain/keychain.h>

using namespace nimbra;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file and an empty file
// compare the same.
QByteArray fileBytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed open records a fatal failure and returns from this helper only, so the calling test
// keeps running.
void writeBytes(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Returns the error code text and message joined by ": ", or "<no error>" when the call finishes;
// exceptions that are not Error pass through uncaught.
QString errorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const Error &e) {
        return errorCodeText(e) + QStringLiteral(": ") + e.message();
    }
    return QStringLiteral("<no error>");
}

// Mixes Cyrillic, an accented Latin letter, a character outside the Basic Multilingual Plane (a
// surrogate pair in QString), quotes and a newline, so a value must survive every conversion
// between stored bytes and QString unchanged.
const QString kNonAscii = QStringLiteral("пароль-ü-😀-\"quoted\"\n");

// The full round trip every implementation of the key store must carry.
void roundTrip(const std::function<std::unique_ptr<SecureStorage>()> &open) {
    {
        // Before anything is stored, a missing key reads as nullopt and containsKey gives false,
        // rather than either call throwing.
        auto storage = open();
        EXPECT_EQ(test::await(storage->read(QStringLiteral("missing"))), std::nullopt);
        EXPECT_FALSE(test::await(storage->containsKey(QStringLiteral("missing"))));
        test::await(storage->write(QStringLiteral("subscriptionUrl"), QStringLiteral("https://example.com/sub/abc")));
        test::await(storage->write(QStringLiteral("ключ"), kNonAscii));
        // A null QString is kept as a real entry: the second instance must still report
        // containsKey true for it.
        test::await(storage->write(QStringLiteral("empty"), QString()));
        test::await(storage->write(QStringLiteral("gone"), QStringLiteral("soon")));
        test::await(storage->remove(QStringLiteral("gone")));
        // Removing a key that was never stored must complete without an error.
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
    // Exactly three entries survive: the overwritten URL with its second value, the non-ASCII one
    // and the empty one, with no "gone".
    EXPECT_EQ(test::await(storage->readAll()), expected);
}

class SecureStorageTest : public test::TempDirTest {
protected:
    QString file = path(QStringLiteral("secure_storage.bin"));
    // Shared by every instance that open() creates, so they all use one key, and writeCount counts
    // key creations across all of them.
    std::shared_ptr<InMemoryMasterKeyStore> keys = std::make_shared<InMemoryMasterKeyStore>();
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();  // 2023-11-14 22:13:20 UTC
    std::unique_ptr<SecureStorage> open() { return std::make_unique<SecureStorage>(file, keys, clock); }
    // The files an unreadable storage was moved to, beside `of`.
    static QStringList movedAside(const QString &of) {
        const QFileInfo info(of);
        return info.dir().entryList({info.fileName() + QStringLiteral(".unreadable-*")}, QDir::Files, QDir::Name);
    }
};

}  // namespace

// The in-memory store starts with no key, so the first write must create one of kKeyBytes bytes. A
// writeCount of 1 shows that the second instance in roundTrip reused that key instead of making
// another.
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
    // The file opens with a fixed five-byte header; below, neither the key, the value, a plain
    // prefix of the value nor the opening of a JSON object may appear anywhere in it.
    EXPECT_TRUE(first.startsWith(QByteArray("NMBS\x01", 5)));
    for (const QByteArray &needle : {secret.toUtf8(), secretKey.toUtf8(), QByteArray("correct horse"), QByteArray("{\"")}) {
        EXPECT_FALSE(first.contains(needle)) << needle.constData();
    }
    // Re-sealing the same content uses a fresh nonce, so the bytes change completely.
    test::await(storage->write(secretKey, secret));
    const QByteArray second = fileBytes(file);
    EXPECT_EQ(second.size(), first.size());
    // Bytes 5 to 28 are the 24 bytes after the header (5 + 24 = 29), and everything from 29 on is
    // the sealed content; both parts must differ while the total size stays equal.
    EXPECT_NE(second.mid(5, 24), first.mid(5, 24));
    EXPECT_NE(second.mid(29), first.mid(29));
}

TEST_F(SecureStorageTest, AReaderSeesWhatAnotherWriterStoredAndAnInstanceWithAnOldKeyAdoptsTheNewOne) {
    // The reader keeps its decrypted copy only while the file is the same one.
    auto reader = open();
    auto writer = open();
    test::await(writer->write(QStringLiteral("k"), QStringLiteral("one")));
    EXPECT_EQ(test::await(reader->read(QStringLiteral("k"))), QStringLiteral("one"));
    // "one" and "two" have the same length, so the file size does not change; the reader must
    // still notice that the file was replaced.
    test::await(writer->write(QStringLiteral("k"), QStringLiteral("two")));  // same size, a new file
    EXPECT_EQ(test::await(reader->read(QStringLiteral("k"))), QStringLiteral("two"));
    // The reader's own write must keep the writer's entry, so the writer afterwards sees both "k"
    // and "other".
    test::await(reader->write(QStringLiteral("other"), QStringLiteral("x")));
    EXPECT_EQ(test::await(writer->readAll()).size(), 2);


    // The keyring loses the key; the next start (a third instance) starts afresh. The
    // two running instances still hold the old key in memory: they take up the new one
    // without moving the fresh file aside once more.
    keys->forgetKey();
    // With the key forgotten, this instance finds the file unreadable, moves it aside and creates
    // a second key (writeCount 2).
    auto next = open();
    test::await(next->write(QStringLiteral("k"), QStringLiteral("fresh")));
    // The reader still holds the old key; to read "fresh" it must take up the new key from the
    // store instead of moving the new file aside again.
    EXPECT_EQ(test::await(reader->read(QStringLiteral("k"))), QStringLiteral("fresh"));
    test::await(writer->write(QStringLiteral("after"), QStringLiteral("y")));
    EXPECT_EQ(test::await(next->read(QStringLiteral("after"))), QStringLiteral("y"));
    // Exactly one moved-aside file, from `next`; the two older instances moved nothing.
    EXPECT_EQ(movedAside(file).size(), 1) << movedAside(file).join(' ').toStdString();
    EXPECT_EQ(keys->writeCount(), 2);
}

// Whatever makes the file unreadable with what the keystore holds (a keyring reset, a
// damaged key, a damaged file, another key), the file is kept aside under a dated name,
// the storage starts afresh under a new key, says so once, and takes the account again.
TEST_F(SecureStorageTest, AnUnreadableFileIsMovedAsideAndTheStorageStartsAfreshSayingSoOnce) {
    // A key of the right size seals one good file; each case below damages either those bytes or
    // what the store holds.
    const QByteArray key(SecureStorage::kKeyBytes, '\x11');
    QByteArray good;
    {
        const QString sealed = path(QStringLiteral("good.bin"));
        SecureStorage original(sealed, std::make_shared<InMemoryMasterKeyStore>(key), clock);
        test::await(original.write(QStringLiteral("subscriptionUrl"), QStringLiteral("https://example.com/sub/old")));
        good = fileBytes(sealed);
    }
    struct Case {
        const char *what;
        QByteArray bytes;
        std::optional<QByteArray> stored;  // what the keystore holds
    };
    // The damaged offsets follow the layout checked above: byte 0 in the header, byte 4 after it,
    // byte 10 inside the 24 bytes from 5, byte 40 past 29, and the last byte. "too short" keeps 20
    // bytes, fewer than the 29 of header plus those 24.
    const std::vector<Case> cases = {
        {"keyring reset", good, std::nullopt},
        {"another key", good, QByteArray(SecureStorage::kKeyBytes, '\x42')},
        {"key of the wrong size", good, QByteArray(16, 'k')},
        {"header", QByteArray(good).replace(0, 1, "X"), key},
        {"version", QByteArray(good).replace(4, 1, "\x02"), key},
        {"nonce", QByteArray(good).replace(10, 1, QByteArray(1, char(good[10] ^ 1))), key},
        {"ciphertext", QByteArray(good).replace(40, 1, QByteArray(1, char(good[40] ^ 0x80))), key},
        {"tag", QByteArray(good).replace(good.size() - 1, 1, QByteArray(1, char(good[good.size() - 1] ^ 1))), key},
        {"truncated", good.left(good.size() - 1), key},
        {"too short", good.left(20), key},
        {"empty", QByteArray(), key},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own directory named after its description with spaces turned into
        // hyphens, e.g. "another-key/secure_storage.bin", so moved-aside files from different
        // cases never mix.
        const QString caseFile = path(QString::fromLatin1(c.what).replace(' ', '-') + QStringLiteral("/secure_storage.bin"));
        QDir().mkpath(QFileInfo(caseFile).absolutePath());
        writeBytes(caseFile, c.bytes);
        // A case with stored set to nullopt starts with an empty store, as after a keyring reset.
        auto store = c.stored ? std::make_shared<InMemoryMasterKeyStore>(*c.stored) : std::make_shared<InMemoryMasterKeyStore>();
        {
            SecureStorage storage(caseFile, store, clock);
            EXPECT_EQ(test::await(storage.read(QStringLiteral("subscriptionUrl"))), std::nullopt);
            // The expected name is the file name plus ".unreadable-" and the fixed time of the
            // shared clock; because that clock never advances, every case expects the same suffix,
            // each in its own directory.
            const QString aside = caseFile + QStringLiteral(".unreadable-20231114-221320");
            EXPECT_EQ(movedAside(caseFile), QStringList{QFileInfo(aside).fileName()});
            EXPECT_EQ(fileBytes(aside), c.bytes) << "the unreadable file is kept as it was";
            ASSERT_TRUE(store->key());
            EXPECT_EQ(store->key()->size(), SecureStorage::kKeyBytes);
            // This compares optionals, so a store that began empty also counts as holding a
            // different key.
            EXPECT_NE(store->key(), c.stored) << "a new key";
            EXPECT_EQ(store->writeCount(), 1);
            // take hands back the path of the moved-aside file and removes the notice, so the
            // second take gives nullopt.
            EXPECT_EQ(test::await(storage.take(QLatin1String(kSecureStorageResetNoticeKey))), aside);
            EXPECT_EQ(test::await(storage.take(QLatin1String(kSecureStorageResetNoticeKey))), std::nullopt) << "told once";
            test::await(storage.write(QStringLiteral("subscriptionUrl"), QStringLiteral("https://example.com/sub/new")));
        }
        // The next start finds the new account and nothing more to tell or move.
        SecureStorage next(caseFile, store, clock);
        EXPECT_EQ(test::await(next.readAll()),
                  (QMap<QString, QString>{{QStringLiteral("subscriptionUrl"), QStringLiteral("https://example.com/sub/new")}}));
        EXPECT_EQ(movedAside(caseFile).size(), 1);
        EXPECT_EQ(store->writeCount(), 1);
    }
}

TEST_F(SecureStorageTest, AMissingKeystoreIsAnErrorAndNothingIsWrittenOrMoved) {
    // From here on, every key store call fails as a locked keystore would.
    keys->setUnavailable(QStringLiteral("locked"));
    auto storage = open();
    const QString error = errorOf([&] { test::await(storage->write(QStringLiteral("k"), QStringLiteral("v"))); });
    EXPECT_TRUE(error.startsWith("KEYSTORE_UNAVAILABLE: The system keystore is not available")) << qPrintable(error);
    // The write failed before anything was sealed, so no file may exist.
    EXPECT_FALSE(QFile::exists(file));
    // A locked keystore is no lost key: an existing file stays where it is.
    const QString other = path(QStringLiteral("other/secure_storage.bin"));
    QDir().mkpath(QFileInfo(other).absolutePath());
    // 5 header bytes plus 64 filler bytes make 69; the size staying 69 and no moved-aside file
    // show that an unreachable keystore is not treated as a lost key.
    writeBytes(other, QByteArray("NMBS\x01", 5) + QByteArray(64, 'x'));
    SecureStorage locked(other, keys, clock);
    EXPECT_TRUE(errorOf([&] { test::await(locked.read(QStringLiteral("k"))); }).startsWith("KEYSTORE_UNAVAILABLE"));
    EXPECT_EQ(fileBytes(other).size(), 69);
    EXPECT_TRUE(movedAside(other).isEmpty());
    // Once the keystore answers again the same instance works.
    keys->setUnavailable(std::nullopt);
    // The same instance that failed earlier now works, without being opened again.
    test::await(storage->write(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_EQ(test::await(storage->read(QStringLiteral("k"))), QStringLiteral("v"));
}

TEST_F(SecureStorageTest, OverlappingFirstUsesShareOneKeyAndLoseNoWrite) {
    auto storage = open();
    std::vector<QCoro::Task<>> writes;
    // All 30 writes are started before any of them is awaited, so they all reach the first use of
    // the key together.
    for (int i = 0; i < 30; ++i) writes.push_back(storage->write(QString::number(i), QStringLiteral("v%1").arg(i)));
    for (auto &write : writes) test::await(std::move(write));
    EXPECT_EQ(keys->writeCount(), 1);
    // A fresh instance finds all 30 entries, so no write overwrote another's.
    EXPECT_EQ(test::await(open()->readAll()).size(), 30);
}

TEST(KeychainMasterKeyStore, KeyNamesAreStablePerDataDirectory) {
    const QString a = KeychainMasterKeyStore::keyNameFor(QStringLiteral("/tmp/profile-a"));
    EXPECT_TRUE(a.startsWith(QStringLiteral("secure-storage-master-key-")));
    // The 26 characters of the prefix plus 16 more; a trailing slash or a "." component gives the
    // same name, and another directory gives a different one.
    EXPECT_EQ(a.size(), 26 + 16);
    EXPECT_EQ(a, KeychainMasterKeyStore::keyNameFor(QStringLiteral("/tmp/profile-a/")));
    EXPECT_EQ(a, KeychainMasterKeyStore::keyNameFor(QStringLiteral("/tmp/./profile-a")));
    EXPECT_NE(a, KeychainMasterKeyStore::keyNameFor(QStringLiteral("/tmp/profile-b")));
}

TEST(KeychainMasterKeyStore, RoundTripThroughTheRealSecretService) {
    NIMBRA_REQUIRE_SECRET_SERVICE();
    QTemporaryDir dataDir;
    const QString file = dataDir.filePath(QStringLiteral("secure_storage.bin"));
    // Each instance gets a new KeychainMasterKeyStore for the same directory, so the second one
    // can only read the data through the key kept in the keystore.
    roundTrip([&] { return std::make_unique<SecureStorage>(file, std::make_shared<KeychainMasterKeyStore>(dataDir.path())); });

    // The key really lives in the keystore, Base64 of 32 bytes, and another data
    // directory has none.
    KeychainMasterKeyStore keystore(dataDir.path());
    const auto key = test::await(keystore.readKey());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), SecureStorage::kKeyBytes);
    QTemporaryDir otherDir;
    // A directory never used before has no key in the keystore.
    EXPECT_EQ(test::await(KeychainMasterKeyStore(otherDir.path()).readKey()), std::nullopt);
}

TEST(KeychainMasterKeyStore, NoSecretServiceIsAClearErrorWithoutPlaintextFallback) {
    // A process of its own, so that its D-Bus session is the broken one from the start.
    QTemporaryDir dataDir;
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The bus address points at a socket path inside the temporary directory that does not exist.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + dataDir.filePath(QStringLiteral("no-such-bus")));
    probe.setProcessEnvironment(env);
    // With only the data directory as argument, the probe writes probe=value and exits 1 on an
    // Error, or 2 on wrong arguments.
    probe.start(QStringLiteral(NIMBRA_KEYSTORE_PROBE), {dataDir.path()});
    ASSERT_TRUE(probe.waitForFinished(120'000));
    const QString output = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    EXPECT_EQ(probe.exitCode(), 1) << qPrintable(output) << probe.readAllStandardError().constData();
    EXPECT_TRUE(output.startsWith(QStringLiteral("ERROR KEYSTORE_UNAVAILABLE: The system keystore is not available (Secret Service): ")))
        << qPrintable(output);
    // The data directory must still contain no files: without the key, nothing is written in plain
    // form.
    EXPECT_EQ(QDir(dataDir.path()).entryList(QDir::Files), QStringList()) << "nothing may be written without the keystore";
}

namespace {

// A keystore probe (see keystore_probe_main.cpp) that writes KEY=VALUE once released.
std::unique_ptr<QProcess> startProbe(const QString &dataDir, const QString &key, const QString &value) {
    auto probe = std::make_unique<QProcess>();
    // Starts without waiting, so several probes can start before any of them is released.
    probe->start(QStringLiteral(NIMBRA_KEYSTORE_PROBE), {dataDir, key, value});
    return probe;
}

// Waits until every probe is ready, releases them together and waits for their ends;
// gives back what each printed.
QStringList releaseTogether(const std::vector<std::unique_ptr<QProcess>> &probes) {
    // Output is collected per probe across polls, because each readAllStandardOutput call drains
    // what has arrived so far.
    std::vector<QByteArray> output(probes.size());
    const auto readyAll = [&] {
        for (std::size_t i = 0; i < probes.size(); ++i) {
            output[i] += probes[i]->readAllStandardOutput();
            // Stops at the first probe that is not ready yet; what earlier probes printed stays in
            // output for the next poll.
            if (!output[i].startsWith("READY\n")) return false;
        }
        return true;
    };
    EXPECT_TRUE(test::spinUntil(readyAll, 2'400));
    // Written out at once: QProcess would otherwise send each line only when its own wait
    // below gets to it, and the probes would run one after the other.
    for (const auto &probe : probes) probe->write("go\n");
    for (const auto &probe : probes) EXPECT_TRUE(probe->waitForBytesWritten(10'000));
    QStringList results;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        EXPECT_TRUE(probes[i]->waitForFinished(120'000));
        output[i] += probes[i]->readAllStandardOutput();
        // mid(6) drops the six bytes "READY\n", leaving "OK" or the probe's ERROR line.
        results.append(QString::fromUtf8(output[i].mid(6)).trimmed());
    }
    return results;
}

void deleteFromKeystore(const QString &keyName) {
    QKeychain::DeletePasswordJob job(QLatin1String(KeychainMasterKeyStore::kServiceName));
    // Auto-delete is off, so the job on the stack stays valid after it signals finished and its
    // error can still be read.
    job.setAutoDelete(false);
    job.setKey(keyName);
    bool finished = false;
    // The connection sets a local flag that spinUntil polls.
    QObject::connect(&job, &QKeychain::Job::finished, &job, [&] { finished = true; });
    job.start();
    ASSERT_TRUE(test::spinUntil([&] { return finished; }, 2'400));
    ASSERT_EQ(job.error(), QKeychain::NoError) << job.errorString().toStdString();
}

}  // namespace

TEST(KeychainMasterKeyStore, AfterTheKeyringLostTheKeyTheNextStartMovesTheFileAsideAndLinkingWorksAgain) {
    NIMBRA_REQUIRE_SECRET_SERVICE();
    QTemporaryDir dataDir;
    const QString file = dataDir.filePath(QStringLiteral("secure_storage.bin"));
    std::vector<std::unique_ptr<QProcess>> first;
    first.push_back(startProbe(dataDir.path(), QStringLiteral("subscriptionUrl"), QStringLiteral("https://example.com/sub/old")));
    ASSERT_EQ(releaseTogether(first).join('\n').toStdString(), "OK");
    // The file sealed under the first key, kept to compare with the moved-aside copy later.
    const QByteArray sealed = fileBytes(file);

    const QString keyName = KeychainMasterKeyStore::keyNameFor(dataDir.path());
    deleteFromKeystore(keyName);
    // Checks that the key is really gone before the next probe starts.
    ASSERT_EQ(test::await(KeychainMasterKeyStore(dataDir.path()).readKey()), std::nullopt);

    // The next start links again.
    std::vector<std::unique_ptr<QProcess>> next;
    next.push_back(startProbe(dataDir.path(), QStringLiteral("subscriptionUrl"), QStringLiteral("https://example.com/sub/new")));
    ASSERT_EQ(releaseTogether(next).join('\n').toStdString(), "OK");
    const QStringList aside = QDir(dataDir.path()).entryList({QStringLiteral("secure_storage.bin.unreadable-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    // The moved-aside file must hold exactly the bytes sealed by the first probe.
    EXPECT_EQ(fileBytes(dataDir.filePath(aside.first())), sealed);

    SecureStorage storage(file, std::make_shared<KeychainMasterKeyStore>(dataDir.path()));
    EXPECT_EQ(test::await(storage.read(QStringLiteral("subscriptionUrl"))), QStringLiteral("https://example.com/sub/new"));
    // The reset notice is there for the next instance that opens the storage, and it is handed out
    // only once.
    EXPECT_EQ(test::await(storage.take(QLatin1String(kSecureStorageResetNoticeKey))), dataDir.filePath(aside.first()));
    EXPECT_EQ(test::await(storage.take(QLatin1String(kSecureStorageResetNoticeKey))), std::nullopt);
    // Removes the key made by the second probe.
    deleteFromKeystore(keyName);
}

// The window and nimbractl opening a fresh data folder at the same moment: one key for
// both, a store that opens, and every write kept.
TEST(KeychainMasterKeyStore, ProcessesStartingTogetherMakeOneKeyAndKeepEveryWrite) {
    NIMBRA_REQUIRE_SECRET_SERVICE();
    constexpr int kProcesses = 4;
    // Three rounds, each in a fresh directory, so a race between the four probes has more than one
    // chance to show.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QTemporaryDir dataDir;
        std::vector<std::unique_ptr<QProcess>> probes;
        QMap<QString, QString> expected;
        for (int i = 0; i < kProcesses; ++i) {
            expected.insert(QStringLiteral("writer-%1").arg(i), QStringLiteral("value-%1").arg(i));
            probes.push_back(startProbe(dataDir.path(), QStringLiteral("writer-%1").arg(i), QStringLiteral("value-%1").arg(i)));
        }
        // Every probe must print "OK"; a probe that made its own key or overwrote another's file
        // would either fail here or be caught by the checks below.
        EXPECT_EQ(releaseTogether(probes).join('\n').toStdString(), QStringList(kProcesses, QStringLiteral("OK")).join('\n').toStdString());
        SecureStorage storage(dataDir.filePath(QStringLiteral("secure_storage.bin")),
                              std::make_shared<KeychainMasterKeyStore>(dataDir.path()));
        // errorOf turns a thrown Error, such as an unreadable file, into a comparison failure that
        // shows its text, instead of an uncaught exception.
        EXPECT_EQ(errorOf([&] { EXPECT_EQ(test::await(storage.readAll()), expected); }), QStringLiteral("<no error>"));
        EXPECT_EQ(QDir(dataDir.path()).entryList({QStringLiteral("*.unreadable-*")}, QDir::Files), QStringList())
            << "nothing was found unreadable";
        // Each round removes its key so that later rounds and runs start without it.
        deleteFromKeystore(KeychainMasterKeyStore::keyNameFor(dataDir.path()));
    }
}
