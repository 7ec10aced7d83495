#pragma once

#include "domain/error_code.h"

#include <QLockFile>
#include <QString>

namespace nimbra {

// Holds "<file>.lock" for as long as it lives, so that the processes sharing a data
// folder (the window and nimbractl) take turns on that file. Taking it blocks: do it on a
// worker thread. A lock left by a killed process is taken over; a live holder is waited
// for up to 30 s.
class InterProcessLock {
public:
    // Throws nimbra::Error with `errorCode` when the lock cannot be made or stays held.
    InterProcessLock(const QString &filePath, ErrorCode errorCode);
    ~InterProcessLock();
    InterProcessLock(const InterProcessLock &) = delete;
    InterProcessLock &operator=(const InterProcessLock &) = delete;

private:
    QLockFile lock_;
};

}  // namespace nimbra
