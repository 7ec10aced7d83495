/*
 * Tests ManualScheduler's virtual clock, the worker helpers and the virtual-time driver. Timers
 * and delays fire only inside advance(), in due-time order, and nowMs() reads each one's due time
 * while it fires. runInWorker and SerialWorker run work off the calling thread and are joined with
 * test::await. driveVirtualTime is checked to keep the clock still while IoActivity counts real
 * work in flight.
 */
#include "core/async/scheduler.h"
#include "core/async/timeout.h"
#include "core/async/workers.h"
#include "domain/error.h"
#include "test_support.h"
#include "virtual_time.h"

#include <QSemaphore>
#include <QThread>

#include <numeric>
#include <optional>

using namespace nimbra;
using namespace std::chrono_literals;

TEST(ManualScheduler, FiresTimersInVirtualTimeOrder) {
    // Starting the clock at 1000 ms shows that fire times are absolute: the 100 ms timer fires at
    // 1100.
    ManualScheduler scheduler(1000);
    QStringList fired;
    auto late = scheduler.singleShot(300ms, [&] { fired << QStringLiteral("late@%1").arg(scheduler.nowMs()); });
    auto early = scheduler.singleShot(100ms, [&] { fired << QStringLiteral("early@%1").arg(scheduler.nowMs()); });
    auto tick = scheduler.periodic(150ms, [&] { fired << QStringLiteral("tick@%1").arg(scheduler.nowMs()); });

    // 99 ms is one short of the earliest timer, so nothing may fire yet.
    scheduler.advance(99ms);
    EXPECT_TRUE(fired.isEmpty());
    EXPECT_EQ(scheduler.nowMs(), 1099);
    // The clock moves from 1099 to 1350. early fires at 1100, the periodic tick at 1150 and 1300,
    // and late at 1300. At the shared 1300 the expectation puts late before the second tick, and
    // the next tick at 1450 is past the end.
    scheduler.advance(251ms);
    EXPECT_EQ(fired, (QStringList{"early@1100", "tick@1150", "late@1300", "tick@1300"}));
    EXPECT_FALSE(early.isActive());
    EXPECT_TRUE(tick.isActive());
    // Without the cancel, the following 1000 ms would add ticks at 1450, 1600 and so on.
    tick.cancel();
    scheduler.advance(1000ms);
    EXPECT_EQ(fired.size(), 4);
    EXPECT_EQ(scheduler.pendingTimers(), 0);
}

TEST(ManualScheduler, DroppingTheHandleCancelsTheTimer) {
    ManualScheduler scheduler;
    bool fired = false;
    { auto handle = scheduler.singleShot(10ms, [&] { fired = true; }); }
    scheduler.advance(1s);
    EXPECT_FALSE(fired);
}

TEST(ManualScheduler, DelayResumesTheCoroutineOnlyWhenTimeIsAdvanced) {
    ManualScheduler scheduler;
    QStringList steps;
    // A coroutine lambda must outlive its frame: keep it in a variable.
    auto body = [&]() -> QCoro::Task<> {
        steps << "start";
        co_await scheduler.delay(2s);
        steps << "after 2s";
        co_await scheduler.delay(1s);
        steps << "after 3s";
    };
    auto task = body();
    EXPECT_EQ(steps, QStringList{"start"});
    // 1999 ms is one short of the first delay, so the coroutine must still sit after "start".
    scheduler.advance(1999ms);
    EXPECT_EQ(steps, QStringList{"start"});
    scheduler.advance(1ms);
    EXPECT_EQ(steps, (QStringList{"start", "after 2s"}));
    scheduler.advance(1s);
    EXPECT_EQ(steps, (QStringList{"start", "after 2s", "after 3s"}));
    EXPECT_TRUE(task.isReady());
}

TEST(Workers, RunOffTheCallingThreadAndCarryResultsAndErrorsBack) {
    auto *uiThread = QThread::currentThread();
    // The lambda returns the thread it ran on, so the test can compare it with the calling thread.
    const auto [value, workerThread] = test::await(runInWorker([] {
        return std::make_pair(21 * 2, QThread::currentThread());
    }));
    EXPECT_EQ(value, 42);
    EXPECT_NE(workerThread, uiThread);

    try {
        // The exception is thrown on the worker thread and must reach the awaiting thread with
        // both its message and its code intact.
        test::await(runInWorker([]() -> int { throw Error(QStringLiteral("disk full"), ErrorCode::preferencesWrite); }));
        FAIL() << "the worker's exception was lost";
    } catch (const Error &e) {
        EXPECT_EQ(e.message(), QStringLiteral("disk full"));
        EXPECT_EQ(e.code(), ErrorCode::preferencesWrite);
    }
}

TEST(Workers, SerialWorkerRunsCallsInSubmissionOrder) {
    SerialWorker worker;
    std::vector<int> order;
    std::vector<QCoro::Task<>> tasks;
    // Each call captures its own i by value. All of them push onto the same vector, so their order
    // shows the order the worker ran them in.
    for (int i = 0; i < 50; ++i) tasks.push_back(worker.run([&order, i] { order.push_back(i); }));
    for (auto &t : tasks) test::await(std::move(t));
    std::vector<int> expected(50);
    // Fills expected with 0 to 49, the submission order.
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

// A virtual time limit around real work: the driver must not move the clock while the work
// is in flight, however many rounds the work takes. The job here only finishes after the
// driver has asked 30 times whether it is done; 100 ms per round would pass the 1 s limit first.
TEST(VirtualTimeDriver, WaitsForRealWorkBeforeMovingTheClock) {
    ManualScheduler scheduler;
    QSemaphore release;
    std::optional<bool> inTime;
    auto run = [&]() -> QCoro::Task<> {
        // The worker blocks on the semaphore until the driver's predicate releases it on round 30.
        QCoro::Task<> job = runInWorker([&release] { release.acquire(); });
        // Yields true if the job finishes within 1 s of virtual time, and false if the limit fires
        // first.
        QCoro::Task<bool> bounded = awaitWithin(std::move(job), scheduler, std::chrono::seconds(1));
        inTime = co_await std::move(bounded);
    };
    auto task = run();
    // The worker job counts as in-flight I/O, and that count is what keeps the driver from moving
    // the clock.
    EXPECT_EQ(IoActivity::inFlight(), 1);
    int rounds = 0;
    const qint64 start = scheduler.nowMs();
    // Each round may move the clock by 100 ms, so 30 rounds of moving time would be 3 s, well past
    // the 1 s limit.
    ASSERT_TRUE(test::driveVirtualTime(
        scheduler,
        [&] {
            if (++rounds == 30) release.release();
            return inTime.has_value();
        },
        100ms));
    if (rounds < 30) release.release();  // the job must end even when the limit fired first
    EXPECT_TRUE(*inTime) << "the limit fired while the job still ran";
    // Elapsed virtual time must stay under the 1 s limit, which shows the clock did not move while
    // the job ran.
    EXPECT_LT(scheduler.nowMs() - start, 1000);
    EXPECT_EQ(IoActivity::inFlight(), 0);
}
