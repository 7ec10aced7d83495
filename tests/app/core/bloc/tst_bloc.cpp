/*
 * Tests the Bloc base through CounterBloc, whose handlers wait a per-event virtual delay so each
 * test controls how runs overlap. The constructor registers one handler per event type, some with
 * an EventTransformer that makes runs queue, overlap, drop or restart. Handlers read and emit
 * state through Context, and Toast side effects go out on a separate stream. A recording
 * BlocObserver installed globally for each test collects handler errors, and the last tests
 * destroy or close the bloc while handlers still wait.
 */
#include "core/async/scheduler.h"
#include "core/bloc/bloc.h"
#include "core/logger/logger.h"
#include "test_support.h"

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

struct Load { int id; };
struct Fail {};
struct Search { QString text; };
struct Ping { int n; };
struct Flaky {};
using CounterEvent = std::variant<Load, Fail, Search, Ping, Flaky>;

struct CounterState {
    QStringList log;
    int value = 0;
    bool operator==(const CounterState &) const = default;
};

struct Toast { QString text; };

// Each handler waits a per-event virtual delay so tests control overlap.
class CounterBloc final : public Bloc<CounterEvent, CounterState, Toast> {
public:
    CounterBloc(ManualScheduler &scheduler, EventTransformer loads)
        : Bloc(CounterState{}), scheduler_(scheduler) {
        // Load's transformer comes from each test, so the same handler is checked both sequential
        // and concurrent.
        on(&CounterBloc::onLoad, loads);
        on(&CounterBloc::onFail);
        on(&CounterBloc::onSearch, EventTransformer::restartable);
        on(&CounterBloc::onPing, EventTransformer::droppable);
        on(&CounterBloc::onFlaky);
    }
    int *touchedAfterResume = nullptr;

private:
    QCoro::Task<> onLoad(Load event, Context ctx) {
        // Copies the state, adds the start line and emits it before waiting.
        auto s = ctx.state();
        s.log << QStringLiteral("start %1").arg(event.id);
        ctx.emit(s);
        // The delay is id × 100 ms: Load{3} waits 300 ms and Load{1} 100 ms.
        co_await ctx.guard(scheduler_.delay(std::chrono::milliseconds(event.id * 100)));
        if (touchedAfterResume) ++*touchedAfterResume;  // a member: only safe after guard
        // The state is read again after the wait, so a concurrent run's emissions are not
        // overwritten. This gives "start 3, start 1, end 1, end 3" in the concurrent test.
        s = ctx.state();
        s.log << QStringLiteral("end %1").arg(event.id);
        ctx.emit(s);
        emitSideEffect(Toast{QStringLiteral("loaded %1").arg(event.id)});
    }
    QCoro::Task<> onFail(Fail, Context) {
        co_await scheduler_.delay(1ms);
        throw Error(QStringLiteral("backend down"));
    }
    QCoro::Task<> onSearch(Search event, Context ctx) {
        co_await scheduler_.delay(100ms);
        // A superseded search starts from an empty state. Its emission is ignored anyway.
        auto s = ctx.isDone() ? CounterState{} : ctx.state();
        s.log << QStringLiteral("found ") + event.text;
        ctx.emit(s);  // ignored for a superseded search
    }
    QCoro::Task<> onPing(Ping event, Context ctx) {
        // Ping waits 50 ms; a second Ping added during that wait is dropped.
        co_await ctx.guard(scheduler_.delay(50ms));
        auto s = ctx.state();
        s.value += event.n;
        ctx.emit(s);
    }
    // Its recovery belongs to the controller as much as the code after a successful wait.
    QCoro::Task<> onFlaky(Flaky, Context ctx) {
        try {
            co_await ctx.guard(failAfter(scheduler_, 100ms));
        } catch (const Error &) {
            if (touchedAfterResume) ++*touchedAfterResume;
        }
    }
    // Static, so the failing wait never touches the bloc.
    static QCoro::Task<> failAfter(ManualScheduler &scheduler, Milliseconds delay) {
        co_await scheduler.delay(delay);
        throw Error(QStringLiteral("backend down"));
    }
    ManualScheduler &scheduler_;
};

class RecordingObserver final : public BlocObserver {
public:
    QStringList errors;
    void onError(const BlocBase &bloc, std::exception_ptr error) override {
        // Records the bloc's name together with the error's description, which the error test
        // compares as a whole string.
        errors << bloc.name() + QStringLiteral(": ") + describeException(error);
    }
};

class BlocTest : public ::testing::Test {
protected:
    // Installed per test and cleared in TearDown, so no test sees another's observer.
    void SetUp() override { BlocObserver::setGlobal(observer); }
    void TearDown() override { BlocObserver::setGlobal(nullptr); }
    ManualScheduler scheduler;
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

}  // namespace

TEST_F(BlocTest, SequentialHandlersRunOneAfterAnotherInArrivalOrder) {
    CounterBloc bloc(scheduler, EventTransformer::sequential);
    QStringList toasts;
    auto sub = bloc.sideEffects().listen([&](const Toast &t) { toasts << t.text; });
    bloc.add(Load{3});
    bloc.add(Load{1});
    // Lets the bloc pick up the queued events. With sequential loads, only Load{3} starts.
    test::processEvents();
    EXPECT_EQ(bloc.state().log, QStringList{"start 3"});
    // 300 ms ends Load{3}; the event loop then lets the queued Load{1} start.
    scheduler.advance(300ms);
    test::processEvents();
    EXPECT_EQ(bloc.state().log, (QStringList{"start 3", "end 3", "start 1"}));
    scheduler.advance(100ms);
    EXPECT_EQ(bloc.state().log, (QStringList{"start 3", "end 3", "start 1", "end 1"}));
    EXPECT_EQ(toasts, (QStringList{"loaded 3", "loaded 1"}));
}

TEST_F(BlocTest, ConcurrentHandlersOverlapAndFinishByTheirOwnTiming) {
    CounterBloc bloc(scheduler, EventTransformer::concurrent);
    bloc.add(Load{3});
    bloc.add(Load{1});
    test::processEvents();
    // Load{1} ends at 100 ms and Load{3} at 300 ms, both within this one advance.
    scheduler.advance(300ms);
    EXPECT_EQ(bloc.state().log, (QStringList{"start 3", "start 1", "end 1", "end 3"}));
}

TEST_F(BlocTest, DroppableAndRestartableTransformers) {
    CounterBloc bloc(scheduler, EventTransformer::concurrent);
    bloc.add(Ping{1});
    bloc.add(Ping{10});  // dropped: the first still runs
    bloc.add(Search{QStringLiteral("a")});
    bloc.add(Search{QStringLiteral("ab")});  // supersedes "a"
    test::processEvents();
    // By 50 ms Ping{1} has set value to 1, with Ping{10} dropped. At 100 ms only the "ab" search's
    // emission counts.
    scheduler.advance(100ms);
    EXPECT_EQ(bloc.state().value, 1);
    EXPECT_EQ(bloc.state().log, QStringList{"found ab"});
}

TEST_F(BlocTest, EqualStatesAreNotEmittedAgain) {
    CounterBloc bloc(scheduler, EventTransformer::concurrent);
    int changes = 0;
    auto sub = bloc.stateChanges().listen([&](const CounterState &) { ++changes; });
    // Ping{0} leaves value at 0, yet this first emission must still reach the listener.
    bloc.add(Ping{0});  // the state equals the current one, but it is the first emission
    test::processEvents();
    scheduler.advance(50ms);
    EXPECT_EQ(changes, 1);
    bloc.add(Ping{0});
    test::processEvents();
    scheduler.advance(50ms);
    EXPECT_EQ(changes, 1) << "an equal state was emitted again";
    // Ping{2} changes value, so it counts as a new state.
    bloc.add(Ping{2});
    test::processEvents();
    scheduler.advance(50ms);
    EXPECT_EQ(changes, 2);
}

TEST_F(BlocTest, HandlerErrorsGoToTheObserverAndLaterEventsStillRun) {
    CounterBloc bloc(scheduler, EventTransformer::sequential);
    bloc.add(Fail{});
    bloc.add(Ping{5});
    test::processEvents();
    // Fail throws at 1 ms and Ping{5} finishes within the 100 ms.
    scheduler.advance(100ms);
    ASSERT_EQ(observer->errors.size(), 1);
    // The name part is the bloc's type as the compiler names it inside an anonymous namespace.
    EXPECT_EQ(observer->errors.first(), QStringLiteral("(anonymous namespace)::CounterBloc: backend down"));
    EXPECT_EQ(bloc.state().value, 5);
}

TEST_F(BlocTest, TheLoggingObserverWritesControllerErrorsToTheLog) {
    auto logger = std::make_shared<Logger>();
    // Replaces the recording observer for this test; TearDown still clears it.
    BlocObserver::setGlobal(std::make_shared<LoggingBlocObserver>(logger));
    CounterBloc bloc(scheduler, EventTransformer::sequential);
    bloc.add(Fail{});
    test::processEvents();
    scheduler.advance(1ms);
    const auto history = logger->history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].level, LogLevel::error);
    // The log entry keeps the error's message in a field of its own, at error level.
    EXPECT_EQ(history[0].error, QStringLiteral("backend down"));
}

TEST_F(BlocTest, AHandlerResumingAfterItsControllerIsGoneTouchesNothing) {
    int touched = 0;
    QStringList toasts;
    auto bloc = std::make_unique<CounterBloc>(scheduler, EventTransformer::concurrent);
    // The counter lives on the test's stack, so it outlives the bloc and can be read after the
    // reset.
    bloc->touchedAfterResume = &touched;
    bloc->add(Load{1});
    bloc->add(Search{QStringLiteral("x")});
    test::processEvents();
    EXPECT_EQ(bloc->state().log, QStringList{"start 1"});
    bloc.reset();  // destroyed while both handlers wait on the scheduler
    // Load is guarded and Search checks isDone, so neither may write through the bloc after this.
    scheduler.advance(1s);  // they resume; ASan reports any touch of the freed controller
    EXPECT_EQ(touched, 0);
    EXPECT_TRUE(observer->errors.isEmpty());
}

TEST_F(BlocTest, AGuardedWaitThatFailsAfterCloseDoesNotReachTheHandlersCatch) {
    int touched = 0;
    CounterBloc bloc(scheduler, EventTransformer::concurrent);
    bloc.touchedAfterResume = &touched;
    bloc.add(Flaky{});
    test::processEvents();
    // Closed while Flaky waits on failAfter, which throws at 100 ms.
    bloc.close();
    // The guard must unwind the handler instead of handing it the Error, so the catch never
    // increments.
    scheduler.advance(1s);
    EXPECT_EQ(touched, 0) << "the handler recovered on a closed controller";
    EXPECT_TRUE(observer->errors.isEmpty());
}

TEST_F(BlocTest, EventsAddedAfterCloseAreIgnored) {
    CounterBloc bloc(scheduler, EventTransformer::concurrent);
    // Ping{1} is added before close but only handled after it, so even an event added before close
    // must not run.
    bloc.add(Ping{1});
    bloc.close();
    bloc.add(Ping{2});
    test::processEvents();
    scheduler.advance(1s);
    EXPECT_TRUE(bloc.isClosed());
    EXPECT_EQ(bloc.state().value, 0);
}
