#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>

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
inline void spinUntilDone(const bool &done) {
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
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

// Spins the event loop until `done` holds; fails the test after `maxSpins` rounds.
// Waits on work of other threads (worker results), never on wall-clock time.
inline bool spinUntil(const std::function<bool()> &done, int maxSpins = 1'000'000) {
    for (int i = 0; i < maxSpins && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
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
