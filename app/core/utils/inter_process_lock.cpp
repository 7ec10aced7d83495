#include "core/utils/inter_process_lock.h"

#include "domain/error.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QThread>

namespace nimbra {

namespace {

// How long a taker waits for another process holding the lock. Locks of killed
// processes are detected as stale by QLockFile (dead PID) and taken over at once.
constexpr int kLockTimeoutMs = 30'000;
// A process killed between creating the lock file and writing its PID leaves an empty
// lock that QLockFile can only judge by age. A live holder keeps its file locked
// (flock, or an open handle on Windows), so this age never breaks a lock still held.
constexpr int kStaleLockMs = 1'000;
// QLockFile's own wait doubles its pauses up to seconds; polling in short steps takes
// a freed or abandoned lock over promptly.
constexpr int kLockPollMs = 20;

}  // namespace

InterProcessLock::InterProcessLock(const QString &filePath, ErrorCode errorCode)
    : lock_(filePath + QStringLiteral(".lock")) {
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    lock_.setStaleLockTime(kStaleLockMs);
    const QDeadlineTimer deadline(kLockTimeoutMs);
    while (!lock_.tryLock(0)) {
        if (lock_.error() != QLockFile::LockFailedError) {
            throw Error(QStringLiteral("Cannot create the lock file of %1").arg(filePath), errorCode);
        }
        if (deadline.hasExpired()) {
            throw Error(QStringLiteral("The file %1 is locked by another process").arg(filePath), errorCode);
        }
        QThread::msleep(kLockPollMs);
    }
}

InterProcessLock::~InterProcessLock() = default;  // QLockFile unlocks on destruction

}  // namespace nimbra
