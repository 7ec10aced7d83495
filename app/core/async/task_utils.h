#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>

namespace nimbra {

// Where the exceptions of detached tasks go. main() points it at the logger
// ("Uncaught async error: "); until then they are dropped.
using UncaughtErrorHandler = std::function<void(std::exception_ptr)>;
void setUncaughtErrorHandler(UncaughtErrorHandler handler);
void reportUncaughtError(std::exception_ptr error);

// Starts a task that nobody awaits. Its exception is reported to the uncaught-error
// handler instead of vanishing with the task; LifetimeEnded (its owner went away) is not.
void spawn(QCoro::Task<> task);

}  // namespace nimbra
