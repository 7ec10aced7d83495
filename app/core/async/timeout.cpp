/*
 * Races a task against a scheduler timer: both sides write into a shared Race, whichever settles
 * first sets its flag and emits settled, and the waiting coroutine resumes on that signal. The
 * Race is shared so the loser can still touch it after awaitWithin returns.
 */
#include "core/async/timeout.h"

#include "core/async/task_utils.h"

#include <QCoro/QCoroSignal>
#include <QObject>

namespace nimbra {

namespace {

class Race final : public QObject {
    Q_OBJECT
public:
    bool finished = false;
    bool timedOut = false;
    std::exception_ptr error;
Q_SIGNALS:
    void settled();
};

QCoro::Task<> runInto(QCoro::Task<> task, std::shared_ptr<Race> race) {
    try {
        co_await std::move(task);
    } catch (...) {
        race->error = std::current_exception();
    }
    // After a time-out the task's outcome, an exception included, is dropped: awaitWithin has
    // already settled on false.
    if (race->timedOut) co_return;
    race->finished = true;
    Q_EMIT race->settled();
}

std::function<void()> onTimeout(const std::shared_ptr<Race> &race) {
    return [race] {
        if (race->finished) return;
        race->timedOut = true;
        Q_EMIT race->settled();
    };
}

}  // namespace

QCoro::Task<bool> awaitWithin(QCoro::Task<> task, Scheduler &scheduler, Milliseconds limit) {
    auto race = std::make_shared<Race>();
    TimerHandle timer = scheduler.singleShot(limit, onTimeout(race));
    spawn(runInto(std::move(task), race));
    // The task runs inside spawn() and may already have finished, so the flags are checked before
    // waiting for a signal that would never come.
    if (!race->finished && !race->timedOut) {
        auto settled = qCoro(race.get(), &Race::settled);
        co_await std::move(settled);
    }
    timer.cancel();
    if (race->timedOut) co_return false;
    if (race->error) std::rethrow_exception(race->error);
    co_return true;
}

}  // namespace nimbra

#include "timeout.moc"
