/*
 * Tests Lifetime and its tokens. A token reads as expired once its own Lifetime ends. guard() lets
 * an awaited task's value or Error through only while its token lives, and otherwise unwinds the
 * awaiting coroutine with LifetimeEnded. spawn and endsQuietly are checked to take LifetimeEnded
 * as no failure while still reporting or rethrowing any other exception. Every wait runs on a
 * ManualScheduler, so each test decides exactly when coroutines resume by calling advance().
 */
#include "core/async/lifetime.h"
#include "core/async/scheduler.h"
#include "core/async/task_utils.h"
#include "domain/error.h"
#include "test_support.h"

#include <memory>
#include <vector>

using namespace nimbra;
using namespace std::chrono_literals;

TEST(Lifetime, TokensExpireWithTheirOwnerAndWithEveryOwnerAround) {
    // A default-built token belongs to no Lifetime and reads as expired from the start.
    EXPECT_TRUE(LifetimeToken().expired()) << "a token of no owner";
    LifetimeToken outerToken, innerToken, siblingToken;
    {
        Lifetime outer;
        // Passing a token to the constructor creates the new Lifetime inside that owner's.
        Lifetime inner(outer.token());
        Lifetime sibling(outer.token());
        // The tokens are copied out so they can still be checked after all three Lifetimes are
        // destroyed at the closing brace.
        outerToken = outer.token();
        innerToken = inner.token();
        siblingToken = sibling.token();
        EXPECT_FALSE(innerToken.expired());
        // Ending inner must leave both its owner and its sibling alive, as the next checks
        // require.
        inner.end();
        EXPECT_TRUE(innerToken.expired());
        EXPECT_FALSE(outerToken.expired()) << "a run ending leaves its owner alone";
        EXPECT_FALSE(siblingToken.expired());
    }
    EXPECT_TRUE(outerToken.expired());
    EXPECT_TRUE(siblingToken.expired()) << "the owner's end ends what lives inside it";
    // A Lifetime built inside an already expired token starts out ended.
    EXPECT_TRUE(Lifetime(LifetimeToken()).ended());
}

namespace {

// The Error is thrown only after the 100 ms delay resumes, so a failure reaches the guard through
// the awaited task and never at creation.
QCoro::Task<QString> answerAfter(ManualScheduler &scheduler, bool fails) {
    co_await scheduler.delay(100ms);
    if (fails) throw Error(QStringLiteral("backend down"));
    co_return QStringLiteral("answer");
}

}  // namespace

// Whatever the task's outcome, an ended owner's coroutine unwinds with LifetimeEnded;
// a living owner's sees the outcome as it is.
TEST(Lifetime, GuardHandsOnTheOutcomeOnlyWhileTheOwnerLives) {
    struct Case {
        const char *name;
        bool ownerEnds;
        bool taskFails;
        const char *expected;
    };
    // Once the owner has ended, both the success and the failure case must collapse to "ended".
    const Case cases[] = {
        {"alive, succeeds", false, false, "answer"},
        {"alive, fails", false, true, "error: backend down"},
        {"ended, succeeds", true, false, "ended"},
        {"ended, fails", true, true, "ended"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scheduler and owner for each case keep timers and ended state from leaking into
        // the next case.
        ManualScheduler scheduler;
        Lifetime owner;
        QString seen;
        auto body = [&]() -> QCoro::Task<> {
            try {
                // The guard takes the token before answerAfter suspends on its delay, so a later
                // owner.end() is seen when the task resumes.
                auto guarded = guard(owner.token(), answerAfter(scheduler, c.taskFails));
                seen = co_await std::move(guarded);
            } catch (const Error &e) {
                seen = QStringLiteral("error: ") + e.message();
            } catch (const LifetimeEnded &) {
                seen = QStringLiteral("ended");
            }
        };
        // body runs up to its first suspension here, and `running` keeps the task alive until the
        // iteration ends.
        auto running = body();
        if (c.ownerEnds) owner.end();
        // Advancing exactly the 100 ms of the delay settles every case inside this call, before
        // the check.
        scheduler.advance(100ms);
        EXPECT_EQ(seen, QLatin1String(c.expected));
    }
}

TEST(Lifetime, AnOwnersEndIsNoErrorForSpawnOrEndsQuietlyButOtherFailuresStillAre) {
    ManualScheduler scheduler;
    QStringList reported;
    // Collects whatever spawn reports as uncaught, so the first block can show that an owner's end
    // yields nothing here.
    setUncaughtErrorHandler([&](std::exception_ptr e) { reported << describeException(e); });
    {
        Lifetime owner;
        spawn(guard(owner.token(), scheduler.delay(10ms)));
        auto quiet = endsQuietly(guard(owner.token(), scheduler.delay(10ms)));
        // Both guarded delays are still pending, so each of them resumes into an expired token at
        // 10 ms.
        owner.end();
        scheduler.advance(10ms);
        EXPECT_TRUE(quiet.isReady());
        // await would rethrow if endsQuietly had passed LifetimeEnded on, so a clean return is
        // part of the check.
        test::await(std::move(quiet));
    }
    EXPECT_TRUE(reported.isEmpty()) << reported.join(", ").toStdString();

    // Fails with a plain Error, which is not an owner's end and must still surface.
    auto failing = []() -> QCoro::Task<> {
        throw Error(QStringLiteral("disk full"));
        co_return;
    };
    spawn(failing());
    // The report is checked right after spawn, with no advance, because failing never waits.
    EXPECT_EQ(reported.size(), 1);
    EXPECT_THROW(test::await(endsQuietly(failing())), Error);
    // Clears the handler so later tests do not write into this test's destroyed `reported`.
    setUncaughtErrorHandler({});
}

namespace {

// An owner whose coroutines write to it after every wait.
class Counter {
public:
    explicit Counter(ManualScheduler &scheduler) : scheduler_(scheduler) {}
    // Ending the Lifetime first expires the token while every member is still intact, before any
    // of them is destroyed.
    ~Counter() { lifetime_.end(); }

    QCoro::Task<> count(int rounds) {
        // The token is copied into the coroutine frame, so checking it never reads the Counter,
        // which may already be freed.
        const LifetimeToken token = lifetime_.token();
        for (int i = 0; i < rounds; ++i) {
            // After the owner ends, the guard unwinds on resume, so the two writes below never run
            // on a freed Counter.
            co_await guard(token, scheduler_.delay(10ms));
            ++counted_;
            history_.push_back(i);  // heap memory of the owner: ASan sees a touch after free
        }
    }
    int counted() const { return counted_; }

private:
    ManualScheduler &scheduler_;
    int counted_ = 0;
    std::vector<int> history_;
    Lifetime lifetime_;
};

}  // namespace

// Many owners, each with coroutines in flight, destroyed at different points of virtual
// time: no coroutine touches an owner after its end, and the survivors go on.
TEST(Lifetime, OwnersDestroyedMidFlightAreNeverTouchedAgain) {
    ManualScheduler scheduler;
    std::vector<std::unique_ptr<Counter>> owners;
    // 40 owners, each with 3 coroutines of 10 rounds of 10 ms, so a survivor counts 3 × 10 = 30 by
    // 100 ms.
    for (int i = 0; i < 40; ++i) {
        owners.push_back(std::make_unique<Counter>(scheduler));
        for (int k = 0; k < 3; ++k) spawn(owners.back()->count(10));
    }
    // Each step moves the clock 10 ms and destroys owners 4·step and 4·step+1. For step 0, owner 0
    // dies at 5 ms and owner 1 at 10 ms, just after the first wake. After 10 steps, 20 owners are
    // gone and those with indices 2 and 3 mod 4 survive.
    for (int step = 0; step < 10; ++step) {
        scheduler.advance(5ms);
        owners[step * 4].reset();  // between two wakes
        scheduler.advance(5ms);
        owners[step * 4 + 1].reset();  // right after a wake
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
        if (!owners[i]) continue;
        EXPECT_EQ(owners[i]->counted(), 30) << "owner " << i;
    }
    // The last rounds fire at 100 ms and the ended owners' coroutines have unwound, so no timer
    // may remain.
    EXPECT_EQ(scheduler.pendingTimers(), 0);
}
