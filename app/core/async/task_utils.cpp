#include "core/async/task_utils.h"

#include "core/async/lifetime.h"

#include <mutex>

namespace nimbra {

namespace {
std::mutex handlerMutex;
UncaughtErrorHandler &handlerSlot() {
    static UncaughtErrorHandler handler;
    return handler;
}

QCoro::Task<> guarded(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (const LifetimeEnded &) {
        // Its owner went away meanwhile: nothing to report.
    } catch (...) {
        reportUncaughtError(std::current_exception());
    }
}
}  // namespace

void setUncaughtErrorHandler(UncaughtErrorHandler handler) {
    std::lock_guard lock(handlerMutex);
    handlerSlot() = std::move(handler);
}

void reportUncaughtError(std::exception_ptr error) {
    UncaughtErrorHandler handler;
    {
        std::lock_guard lock(handlerMutex);
        handler = handlerSlot();
    }
    if (handler) handler(error);
}

void spawn(QCoro::Task<> task) {
    // The returned task is discarded on purpose: a QCoro task keeps running detached
    // and frees its frame when it finishes.
    [[maybe_unused]] auto detached = guarded(std::move(task));
}

}  // namespace nimbra
