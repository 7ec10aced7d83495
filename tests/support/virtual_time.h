#pragma once

#include "core/async/io_activity.h"
#include "core/async/scheduler.h"
#include "test_support.h"

#include <functional>

namespace nimbra::test {

// Runs the event loop and virtual time together until `done`, for tests whose code waits
// on both timers and real I/O (a loopback server, a worker thread). Virtual time only
// moves while no real operation is in flight: otherwise a load spike on the machine lets
// a virtual time limit fire before a real answer could have arrived.
inline bool driveVirtualTime(ManualScheduler &scheduler, const std::function<bool()> &done,
                             Milliseconds step = Milliseconds(10), int maxRounds = 200'000) {
    for (int i = 0; i < maxRounds && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done()) break;
        if (IoActivity::inFlight() == 0 && scheduler.pendingTimers() > 0) {
            scheduler.advance(step);
        } else {
            waitForEvents();
        }
    }
    return done();
}

}  // namespace nimbra::test
