/*
 * Tests KeyValueStore, which keeps a JSON object in a file and serves it through coroutine tasks.
 * The tests cover typed getters and setters, type errors that name the key, a damaged file,
 * ordering of calls issued before any is awaited, and atomic update transactions. Two tests start
 * the kv_writer helper (its path comes from NIMBRA_KV_WRITER), either to increment from two
 * processes at once or to be killed in the middle of a write. Each test gets a fresh store whose
 * file lives in a data subdirectory that does not exist yet, so the first write must create it.
 * Helpers read the file raw, write raw bytes, and turn a thrown Error into "CODE: message" text.
 */
#include "domain/error.h"
#include "core/preferences/key_value_store.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include "kv_payload.h"

using namespace nimbra;

namespace {

// Uses the same generator as the writer process, so a payload read back can be checked against the
// counter stored beside it.
std::string payloadFor(qint64 i) { return test::kvPayloadFor(i); }

// Reads the file directly, bypassing KeyValueStore. A file that cannot be opened yields a null
// Json, which callers then reject through is_object().
Json readJsonFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return Json();
    const QByteArray bytes = file.readAll();
    return Json::parse(bytes.constBegin(), bytes.constEnd());
}

// ASSERT_TRUE only returns from this void helper, so a failed open ends the helper and not the
// test; the caller goes on with whatever the file holds.
void writeRaw(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Returns "CODE: message" for a nimbra Error or "<no error>" when call returns normally; other
// exception types pass through to gtest.
QString errorCode(const std::function<void()> &call) {
    try {
        call();
    } catch (const Error &e) {
        return errorCodeText(e) + QStringLiteral(": ") + e.message();
    }
    return QStringLiteral("<no error>");
}

// The store is built from file, so file must stay declared before store.
class KeyValueStoreTest : public test::TempDirTest {
protected:
    QString file = path(QStringLiteral("data/preferences.json"));
    KeyValueStore store{file};
};

}  // namespace

TEST_F(KeyValueStoreTest, StoresEachTypeAsItsJsonForm) {
    EXPECT_EQ(test::await(store.getString(QStringLiteral("s"))), std::nullopt) << "a missing file reads as empty";
    // A read of a store whose file is missing must not create the file.
    EXPECT_FALSE(QFile::exists(file));

    test::await(store.setString(QStringLiteral("s"), QStringLiteral("Привет, \"мир\"")));
    test::await(store.setBool(QStringLiteral("b"), true));
    test::await(store.setInt(QStringLiteral("i"), 9'007'199'254'740'993LL));  // beyond a double's precision
    test::await(store.setDouble(QStringLiteral("d"), 0.25));
    // The empty element in the middle must keep its position, and on disk it becomes an empty JSON
    // string.
    test::await(store.setStringList(QStringLiteral("l"), {QStringLiteral("x"), QString(), QStringLiteral("ü")}));

    EXPECT_EQ(test::await(store.getString(QStringLiteral("s"))), QStringLiteral("Привет, \"мир\""));
    EXPECT_EQ(test::await(store.getBool(QStringLiteral("b"))), true);
    EXPECT_EQ(test::await(store.getInt(QStringLiteral("i"))), 9'007'199'254'740'993LL);
    EXPECT_EQ(test::await(store.getDouble(QStringLiteral("d"))), 0.25);
    // The double literal rounds to 2^53, the nearest double, so this checks that the stored
    // integer converts to that same double.
    EXPECT_EQ(test::await(store.getDouble(QStringLiteral("i"))), 9'007'199'254'740'993.0) << "an int reads as a double";
    EXPECT_EQ(test::await(store.getStringList(QStringLiteral("l"))),
              (QStringList{QStringLiteral("x"), QString(), QStringLiteral("ü")}));

    // The on-disk types are checked directly: the integer must stay a JSON integer, which is what
    // keeps 2^53 + 1 exact.
    const Json onDisk = readJsonFile(file);
    ASSERT_TRUE(onDisk.is_object());
    EXPECT_TRUE(onDisk["s"].is_string());
    EXPECT_TRUE(onDisk["b"].is_boolean());
    EXPECT_TRUE(onDisk["i"].is_number_integer());
    EXPECT_TRUE(onDisk["d"].is_number_float());
    EXPECT_EQ(onDisk["l"], Json::parse(R"(["x","","ü"])"));

    EXPECT_TRUE(test::await(store.containsKey(QStringLiteral("b"))));
    test::await(store.remove(QStringLiteral("b")));
    EXPECT_FALSE(test::await(store.containsKey(QStringLiteral("b"))));
    EXPECT_EQ(test::await(store.getBool(QStringLiteral("b"))), std::nullopt);
    // Five keys were written and one was removed, which leaves s, i, d and l.
    EXPECT_EQ(test::await(store.readAll()).size(), 4u);
}

// Each case reads a key through a getter of another type. The error must carry PREFERENCE_TYPE and
// the key in double quotes. A real 1.5 is rejected by getInt rather than truncated, and a list
// with one non-string element is rejected as a whole.
TEST_F(KeyValueStoreTest, AValueOfTheWrongTypeIsAnErrorNamingTheKey) {
    test::await(store.update([](Json &map) {
        map["text"] = "1";
        map["real"] = 1.5;
        map["mixedList"] = Json::parse(R"(["a", 1])");
    }));
    const std::vector<std::pair<QString, std::function<void()>>> cases = {
        {QStringLiteral("text"), [&] { test::await(store.getInt(QStringLiteral("text"))); }},
        {QStringLiteral("text"), [&] { test::await(store.getBool(QStringLiteral("text"))); }},
        {QStringLiteral("real"), [&] { test::await(store.getInt(QStringLiteral("real"))); }},
        {QStringLiteral("real"), [&] { test::await(store.getString(QStringLiteral("real"))); }},
        {QStringLiteral("mixedList"), [&] { test::await(store.getStringList(QStringLiteral("mixedList"))); }},
        {QStringLiteral("text"), [&] { test::await(store.getStringList(QStringLiteral("text"))); }},
    };
    for (const auto &[key, call] : cases) {
        const QString error = errorCode(call);
        EXPECT_TRUE(error.startsWith(QStringLiteral("PREFERENCE_TYPE: ")) && error.contains(QLatin1Char('"') + key + QLatin1Char('"')))
            << qPrintable(error);
    }
}

// Three contents are damaged in different ways: truncated JSON, valid JSON that is not an object,
// and an empty file. Unlike a missing file, an existing empty file counts as corrupt.
TEST_F(KeyValueStoreTest, ADamagedFileFailsEveryCallAndIsNeverOverwritten) {
    // writeRaw does not create directories, so the data directory is made here.
    QDir().mkpath(QFileInfo(file).absolutePath());
    for (const QByteArray &damaged : {QByteArray("{\"a\": 1,"), QByteArray("[1, 2]"), QByteArray("")}) {
        writeRaw(file, damaged);
        EXPECT_TRUE(errorCode([&] { test::await(store.getString(QStringLiteral("a"))); }).startsWith("PREFERENCES_CORRUPT"))
            << damaged.constData();
        // A setter must also fail with PREFERENCES_CORRUPT instead of replacing the file with a
        // fresh object.
        EXPECT_TRUE(errorCode([&] { test::await(store.setInt(QStringLiteral("a"), 2)); }).startsWith("PREFERENCES_CORRUPT"));
        QFile check(file);
        ASSERT_TRUE(check.open(QIODevice::ReadOnly));
        EXPECT_EQ(check.readAll(), damaged) << "the user's file must stay as it was";
    }
}

TEST_F(KeyValueStoreTest, CallsTakeEffectInTheOrderTheyAreIssued) {
    // Nothing is awaited until all are issued: each getter must see exactly the writes before it.
    std::vector<QCoro::Task<>> writes;
    std::vector<QCoro::Task<std::optional<qint64>>> reads;
    for (int i = 0; i < 20; ++i) {
        writes.push_back(store.setInt(QStringLiteral("n"), i));
        reads.push_back(store.getInt(QStringLiteral("n")));
    }
    // The writes are awaited first; because each read was queued right after its write, read i
    // must still give i and not the last value 19.
    for (auto &write : writes) test::await(std::move(write));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(test::await(std::move(reads[size_t(i)])), i);
}

// 100 read-modify-write transactions are queued at once. Each lambda sees the map left by the one
// before it, so count ends at 100 and seen holds 0 to 99 in issue order.
TEST_F(KeyValueStoreTest, OverlappingTransactionsLoseNoUpdate) {
    std::vector<QCoro::Task<>> updates;
    for (int i = 0; i < 100; ++i) {
        updates.push_back(store.update([i](Json &map) {
            map["count"] = KeyValueStore::intValue(map, QStringLiteral("count")).value_or(0) + 1;
            map["seen"].push_back(i);
        }));
    }
    for (auto &update : updates) test::await(std::move(update));
    EXPECT_EQ(test::await(store.getInt(QStringLiteral("count"))), 100);
    const Json seen = test::await(store.readAll())["seen"];
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[size_t(i)], i);

    // The lambda changes the map and then throws. The Error reaches the awaiter unchanged, with
    // its code and message, and the change is discarded.
    const QString failure = errorCode([&] {
        test::await(store.update([](Json &map) {
            map["count"] = 0;
            throw Error(QStringLiteral("changed my mind"), ErrorCode::jsonDecode);
        }));
    });
    EXPECT_EQ(failure, QStringLiteral("JSON_DECODE: changed my mind"));
    EXPECT_EQ(test::await(store.getInt(QStringLiteral("count"))), 100) << "a failed transaction writes nothing";
}

TEST_F(KeyValueStoreTest, TwoProcessesSharingTheFileLoseNoUpdate) {
    // The GUI and the command-line tool may run at once: the lock file serialises them.
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int i = 0; i < 2; ++i) {
        auto process = std::make_unique<QProcess>();
        // Each process runs increment 150 times on the same file; the total of 300 holds only if
        // no two read-modify-writes interleave.
        process->start(QStringLiteral(NIMBRA_KV_WRITER), {QStringLiteral("increment"), file, QStringLiteral("150")});
        writers.push_back(std::move(process));
    }
    for (auto &process : writers) {
        ASSERT_TRUE(process->waitForFinished(120'000));
        EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().constData();
    }
    EXPECT_EQ(test::await(store.getInt(QStringLiteral("count"))), 300);
}

// Each round starts grow, lets it report 1 to 8 finished writes, kills it at an arbitrary point,
// and checks that the file is a whole object whose payload matches its counter. The seed changes
// per run and is logged through SCOPED_TRACE, so a failing sequence can be reproduced.
TEST_F(KeyValueStoreTest, AWriterKilledAtAnyMomentLeavesACompleteFile) {
    const quint32 seed = QRandomGenerator::global()->generate();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    QRandomGenerator random(seed);
    qint64 lastPrinted = 0;
    for (int round = 0; round < 100; ++round) {
        QProcess writer;
        writer.start(QStringLiteral(NIMBRA_KV_WRITER), {QStringLiteral("grow"), file});
        ASSERT_TRUE(writer.waitForStarted());
        // bounded(8) returns 0 to 7, so the count is 1 to 8 lines.
        const int linesToWait = 1 + int(random.bounded(8));
        int lines = 0;
        // Buffered lines are drained first, and the loop blocks in waitForReadyRead only when more
        // are needed, because one ready-read can deliver several lines or half of one.
        while (lines < linesToWait) {
            while (lines < linesToWait && writer.canReadLine()) {
                lastPrinted = writer.readLine().trimmed().toLongLong();
                ++lines;
            }
            if (lines < linesToWait) {
                ASSERT_TRUE(writer.waitForReadyRead(60'000)) << writer.readAllStandardError().constData();
            }
        }
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished());

        const Json onDisk = readJsonFile(file);
        ASSERT_TRUE(onDisk.is_object()) << "round " << round;
        // A missing counter reads as -1 and fails the next check. grow resumes from the stored
        // counter, so lastPrinted stays comparable from one round to the next.
        const qint64 counter = onDisk.value("counter", Json(-1)).get<qint64>();
        // Every write that was reported is on disk; later ones may be too, complete.
        ASSERT_GE(counter, lastPrinted) << "round " << round;
        // A torn or mixed write would pair a counter with a payload of another length or letter.
        ASSERT_EQ(onDisk.value("payload", std::string()), payloadFor(counter)) << "round " << round;
    }
    // Only the file and its lock remain: no temporary file of an interrupted write piles up.
    QStringList left = QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files | QDir::Hidden);
    left.removeAll(QStringLiteral("preferences.json"));
    left.removeAll(QStringLiteral("preferences.json.lock"));
    EXPECT_TRUE(left.isEmpty()) << qPrintable(left.join(QLatin1Char(' ')));
}
