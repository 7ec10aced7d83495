/*
 * Tests SharedTask<QString>. Callers of run() during a run join it and all get its value or its
 * Error, and a call after the run settles starts a new one. Backend counts the runs really
 * launched and answers after a virtual delay, call() records what one caller saw, and the fixture
 * owns the scheduler, backend and shared task. Later tests cover forget(), the SharedTask's
 * destruction mid-flight, and guarded callers whose owners end while earlier callers are being
 * resumed.
 */
#include "core/async/lifetime.h"
#include "core/async/scheduler.h"
#include "core/async/shared_task.h"
#include "core/async/task_utils.h"
#include "domain/error.h"
#include "test_support.h"

#include <memory>
#include <vector>

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

// A run that answers `value` (or fails with `failure`) once virtual time reaches `after`.
struct Backend {
    explicit Backend(ManualScheduler &time) : scheduler(time) {}
    ManualScheduler &scheduler;
    int starts = 0;
    std::optional<QString> failure;

    QCoro::Task<QString> answer(QString value, Milliseconds after) {
        // Counts every launch, so the tests can tell whether a caller joined a run or started a
        // new one.
        ++starts;
        // The failure is read before the wait, so changing backend.failure afterwards does not
        // alter a run already under way.
        const std::optional<QString> failing = failure;
        co_await scheduler.delay(after);
        if (failing) throw Error(*failing);
        co_return value;
    }
    auto starter(QString value, Milliseconds after = 100ms) {
        // answer is called only when SharedTask invokes the returned function, so a caller that
        // joins an existing run never raises `starts`.
        return [this, value, after] { return answer(value, after); };
    }
};

// What one caller saw.
struct Outcome {
    bool done = false;
    std::optional<QString> value;
    QString error;
};

QCoro::Task<> call(SharedTask<QString> &shared, std::function<QCoro::Task<QString>()> start, Outcome &outcome) {
    // run() is called before any wait, so the joining or starting happens at once, when call() is
    // spawned.
    auto joined = shared.run(std::move(start));
    try {
        outcome.value = co_await std::move(joined);
    } catch (const Error &e) {
        outcome.error = e.message();
    }
    // Set after either branch, so `done` with no value and no error would mean a third kind of
    // end.
    outcome.done = true;
}

class SharedTaskTest : public ::testing::Test {
protected:
    ManualScheduler scheduler;
    Backend backend{scheduler};
    SharedTask<QString> shared;
};

}  // namespace

TEST_F(SharedTaskTest, CallersDuringARunShareItsResultAndALaterCallStartsAnother) {
    std::vector<Outcome> first(50);
    // 50 callers are spawned back to back. Only the first launches the backend, and the other 49
    // join its run.
    for (auto &outcome : first) spawn(call(shared, backend.starter(QStringLiteral("one")), outcome));
    EXPECT_TRUE(shared.running());
    EXPECT_EQ(backend.starts, 1);
    // 99 ms is one short of the backend's 100 ms answer.
    scheduler.advance(99ms);
    EXPECT_FALSE(first.front().done);
    scheduler.advance(1ms);
    for (const auto &outcome : first) EXPECT_EQ(outcome.value, QStringLiteral("one"));
    // With the run settled, the next call must launch a second run, as `starts` == 2 confirms
    // below.
    EXPECT_FALSE(shared.running());

    Outcome later;
    spawn(call(shared, backend.starter(QStringLiteral("two")), later));
    EXPECT_EQ(backend.starts, 2);
    scheduler.advance(100ms);
    EXPECT_EQ(later.value, QStringLiteral("two"));
}

TEST_F(SharedTaskTest, OneFailureReachesEveryCallerAndIsNotKept) {
    // Set before any call, so the single run launched below captures it.
    backend.failure = QStringLiteral("keystore locked");
    std::vector<Outcome> outcomes(100);
    for (auto &outcome : outcomes) spawn(call(shared, backend.starter(QStringLiteral("never")), outcome));
    scheduler.advance(100ms);
    for (const auto &outcome : outcomes) {
        EXPECT_TRUE(outcome.done);
        EXPECT_FALSE(outcome.value);
        EXPECT_EQ(outcome.error, QStringLiteral("keystore locked"));
    }
    // 100 callers, one launch: the failure was shared, not retried per caller.
    EXPECT_EQ(backend.starts, 1);

    // Clearing the failure and calling again shows the failed run was not kept, because a fresh
    // launch follows.
    backend.failure.reset();
    Outcome retry;
    spawn(call(shared, backend.starter(QStringLiteral("open")), retry));
    scheduler.advance(100ms);
    EXPECT_EQ(retry.value, QStringLiteral("open"));
    EXPECT_EQ(backend.starts, 2);
}

TEST_F(SharedTaskTest, AStartThatThrowsOrEndsAtOnceStillSettlesEveryCaller) {
    Outcome thrown;
    spawn(call(
        shared, []() -> QCoro::Task<QString> { throw Error(QStringLiteral("no factory")); }, thrown));
    EXPECT_EQ(thrown.error, QStringLiteral("no factory"));
    EXPECT_FALSE(shared.running());

    // A run that never suspends has ended before its caller awaits it.
    Outcome immediate;
    // Never suspends, so the run has ended before run() hands the caller something to await.
    auto ready = []() -> QCoro::Task<QString> { co_return QStringLiteral("ready"); };
    spawn(call(shared, ready, immediate));
    EXPECT_EQ(immediate.value, QStringLiteral("ready"));
    EXPECT_FALSE(shared.running());
}

TEST_F(SharedTaskTest, ForgottenRunStillAnswersItsCallersWhileTheNextCallStartsAnew) {
    Outcome old, fresh, joined;
    spawn(call(shared, backend.starter(QStringLiteral("old"), 100ms), old));
    // Detaches the running run, so the next call launches anew while `old`'s caller still waits on
    // the first run.
    shared.forget();
    spawn(call(shared, backend.starter(QStringLiteral("fresh"), 200ms), fresh));
    EXPECT_EQ(backend.starts, 2);
    // At 100 ms only the old run answers; the fresh one is due at 200 ms.
    scheduler.advance(100ms);
    EXPECT_EQ(old.value, QStringLiteral("old"));
    EXPECT_TRUE(shared.running()) << "the forgotten run ending must leave the newer one in place";
    // Joins the fresh run still in flight, so `starts` stays 2.
    spawn(call(shared, backend.starter(QStringLiteral("third")), joined));
    EXPECT_EQ(backend.starts, 2);
    scheduler.advance(100ms);
    EXPECT_EQ(fresh.value, QStringLiteral("fresh"));
    EXPECT_EQ(joined.value, QStringLiteral("fresh"));
}

// Callers resumed one after another: the first one's continuation starts the next run,
// and the rest must still get the first run's result, not join the new run.
TEST_F(SharedTaskTest, ManyCallersThenANewRunStartedWhileTheyAreBeingResumed) {
    std::vector<Outcome> outcomes(20);
    Outcome next;
    // The leader's continuation starts the second run while the other 19 callers of the first run
    // may still be waiting to resume.
    auto firstThenNext = [&]() -> QCoro::Task<> {
        auto joined = shared.run(backend.starter(QStringLiteral("first")));
        outcomes[0].value = co_await std::move(joined);
        outcomes[0].done = true;
        spawn(call(shared, backend.starter(QStringLiteral("second")), next));
    };
    auto leader = firstThenNext();
    for (std::size_t i = 1; i < outcomes.size(); ++i)
        spawn(call(shared, backend.starter(QStringLiteral("first")), outcomes[i]));
    scheduler.advance(100ms);
    for (const auto &outcome : outcomes) EXPECT_EQ(outcome.value, QStringLiteral("first"));
    // Two launches: the first run, and the second that the leader started from inside its
    // resumption.
    EXPECT_EQ(backend.starts, 2);
    // The second run has 100 ms to go, so it is still in place.
    EXPECT_TRUE(shared.running());
    scheduler.advance(100ms);
    EXPECT_EQ(next.value, QStringLiteral("second"));
}

// The object holding the SharedTask goes away while callers wait: the run finishes, every
// caller gets the result, and nothing touches the freed object (ASan watches).
TEST_F(SharedTaskTest, TheHolderDestroyedMidFlight) {
    auto holder = std::make_unique<SharedTask<QString>>();
    std::vector<Outcome> outcomes(10);
    for (auto &outcome : outcomes) spawn(call(*holder, backend.starter(QStringLiteral("kept")), outcome));
    // The SharedTask is destroyed while all 10 callers wait on its run.
    holder.reset();
    scheduler.advance(100ms);
    for (const auto &outcome : outcomes) EXPECT_EQ(outcome.value, QStringLiteral("kept"));
}

namespace {

// A caller's owner: its coroutine touches `seen` only while the owner lives.
struct Owner {
    int seen = 0;
    Lifetime lifetime;
};

QCoro::Task<> ownedCall(Owner *owner, SharedTask<QString> &shared, std::function<QCoro::Task<QString>()> start,
                        std::function<void()> afterwards) {
    // The guard is built from the owner's token before any wait, so the check on resume never
    // reads the Owner itself.
    auto joined = guard(owner->lifetime.token(), shared.run(std::move(start)));
    const QString value = co_await std::move(joined);
    // Reached only if the guard found the owner still alive.
    ++owner->seen;
    if (afterwards) afterwards();
}

}  // namespace

// Cancellation while the callers are being resumed: the first caller's continuation
// destroys the SharedTask and the owners of every other caller. The others still resume
// (their run ended), see their owners gone and unwind without touching them.
TEST_F(SharedTaskTest, CallersWhoseOwnersDieWhileEarlierCallersResumeTouchNothing) {
    auto holder = std::make_unique<SharedTask<QString>>();
    std::vector<std::unique_ptr<Owner>> owners;
    for (int i = 0; i < 30; ++i) owners.push_back(std::make_unique<Owner>());
    Owner *first = owners.front().get();
    QStringList uncaught;
    setUncaughtErrorHandler([&](std::exception_ptr e) { uncaught << describeException(e); });

    // The first caller is spawned first. Its afterwards callback destroys the holder and owners 1
    // to 29 while the remaining callers are still to be resumed.
    spawn(ownedCall(first, *holder, backend.starter(QStringLiteral("v")), [&] {
        holder.reset();
        for (std::size_t i = 1; i < owners.size(); ++i) owners[i].reset();
    }));
    for (std::size_t i = 1; i < owners.size(); ++i)
        spawn(ownedCall(owners[i].get(), *holder, backend.starter(QStringLiteral("v")), {}));
    scheduler.advance(100ms);

    // Only the first owner survives, so it is the only one whose count can be checked.
    EXPECT_EQ(first->seen, 1);
    EXPECT_EQ(backend.starts, 1);
    EXPECT_TRUE(uncaught.isEmpty()) << "an owner's end is no error: " << uncaught.join(", ").toStdString();
    // Clears the handler so it does not outlive `uncaught`.
    setUncaughtErrorHandler({});
}
