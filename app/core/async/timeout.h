#pragma once

#include "core/async/scheduler.h"

#include <QCoro/QCoroTask>

namespace nimbra {

// Waits for `task` at most `limit` on the scheduler's time. True when it finished in time;
// its exception is rethrown. On time-out the task goes on unobserved (its later failure
// is dropped) and false is returned.
QCoro::Task<bool> awaitWithin(QCoro::Task<> task, Scheduler &scheduler, Milliseconds limit);

}  // namespace nimbra
