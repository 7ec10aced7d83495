#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>

// The tests that need the system keystore run against a private Secret Service that
// scripts/test starts and checks before it sets NIMBRA_TEST_SECRET_SERVICE=1, so under the
// test command (and CI) they run, never skip; a bare run of one binary skips them, saying why.
#define NIMBRA_REQUIRE_SECRET_SERVICE()                                                      \
    if (qEnvironmentVariable("NIMBRA_TEST_SECRET_SERVICE") != QLatin1String("1"))          \
    GTEST_SKIP() << "needs a Secret Service for the secure storage: run through scripts/test"

namespace nimbra::test {

namespace detail {
template <typename T>
QCoro::Task<> collect(QCoro::Task<T> task, std::optional<T> &result, std::exception_ptr &error, bool &done) {
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
inline QCoro::Task<> collect(QCoro::Task<> task, std::exception_ptr &error, bool &done) {
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
}
}  // namespace detail

// Blocks until an event arrives (a worker's result, socket data), at most `maxMs` of real
// time. QCoreApplication::processEvents(flags, ms) never blocks (it drops WaitForMoreEvents),
// so a loop around it spins, and a round budget turns into a CPU-speed budget under load.
inline void waitForEvents(int maxMs = 50) {
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(maxMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

namespace detail {
inline void spinUntilDone(const bool &done) {
    while (!done) waitForEvents();
}
}  // namespace detail

// Runs a task to completion on the test's event loop and returns its result,
// rethrowing its exception (QCoro::waitFor never returns when the task throws).
template <typename T>
T await(QCoro::Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    auto runner = detail::collect(std::move(task), result, error, done);
    detail::spinUntilDone(done);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

inline void await(QCoro::Task<> task) {
    std::exception_ptr error;
    bool done = false;
    auto runner = detail::collect(std::move(task), error, done);
    detail::spinUntilDone(done);
    if (error) std::rethrow_exception(error);
}

// Delivers queued events (event-bus deliveries, queued signals) without waiting for time.
inline void processEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Sets (or, with no value, removes) an environment variable for one scope and puts back
// what was there before: the test command points every service address at a closed port,
// and a test that sets its own must not leave the real default behind for the next one.
class ScopedEnv {
public:
    explicit ScopedEnv(const char *name, std::optional<QByteArray> value = std::nullopt)
        : name_(name), previous_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
        set(value);
    }
    ~ScopedEnv() { set(previous_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    void set(const std::optional<QByteArray> &value) {
        if (value) qputenv(name_, *value);
        else qunsetenv(name_);
    }

private:
    const char *name_;
    std::optional<QByteArray> previous_;
};

// Spins the event loop until `done` holds; fails the test after `maxSpins` rounds.
// Waits on work of other threads (worker results), never on wall-clock time.
inline bool spinUntil(const std::function<bool()> &done, int maxSpins = 1'000'000) {
    for (int i = 0; i < maxSpins && !done(); ++i) waitForEvents();
    return done();
}

// Writes a file, making its folder; a file that cannot be written fails the test.
inline void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
    }
}

// The file's bytes, empty when it cannot be read.
inline QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A fresh folder per test.
class TempDirTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    QString path(const QString &name) const { return temp.filePath(name); }
};

}  // namespace nimbra::test
