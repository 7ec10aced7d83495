/*
 * Exercises TimerControl against a ManualScheduler, where virtual time moves only when advanced by
 * hand, and against Preferences kept in a temporary directory that holds the start time. The
 * fixture collects every OnTimerTick text from the event bus and every logger message. The tests
 * cover the tick texts, the stored start time, the order of log lines, resuming from a stored
 * time, a stop issued during a start, and the absence of ticks after a stop or after the control
 * is destroyed. formatElapsed is tested on its own as a pure function.
 */
#include "core/async/scheduler.h"
#include "core/event_bus/event_bus.h"
#include "features/timer/timer_events.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "features/timer/timer_control.h"
#include "preferences_fixture.h"
#include "test_support.h"

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

class TimerControlTest : public test::TempDirTest {
protected:
    void SetUp() override {
        // The subscription is kept in tickSub so ticks keep arriving, in order, for the fixture's
        // whole life.
        tickSub = bus->on<OnTimerTick>([this](const OnTimerTick &tick) { ticks << tick.time; });
    }
    std::shared_ptr<TimerControl> makeTimer() { return std::make_shared<TimerControl>(bus, prefs, logger, scheduler); }
    // One virtual second, then wait for that tick's read of the start time and its delivery.
    void second(int expectedTicks) {
        scheduler->advance(1s);
        // Ticks are delivered asynchronously after a read from the store, so advancing time alone
        // is not enough; events are pumped until the count is reached.
        ASSERT_TRUE(test::spinUntil([&] { return ticks.size() >= expectedTicks; }));
    }
    // Gives any tick still in flight the chance to arrive.
    void drain() {
        test::await(prefs->launchCount());  // queued behind every earlier read on the store's worker
        test::processEvents();
    }
    QStringList messages() const {
        QStringList out;
        for (const auto &record : logger->history()) out << record.message;
        return out;
    }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    // Shares the scheduler, so the stored times and nowMs() use one clock.
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    Subscription tickSub;
    QStringList ticks;
};

}  // namespace

TEST(TimerText, HoursMinutesSecondsWithAtLeastTwoDigitsAndHoursBeyondADay) {
    const std::pair<qint64, const char *> cases[] = {
        {0, "00:00:00"},     {59, "00:00:59"},       {61, "00:01:01"},        {3600, "01:00:00"},
        {86399, "23:59:59"}, {90061, "25:01:01"},     {360'000, "100:00:00"}, {-5, "00:00:00"},
    };
    // Hours do not wrap at a day: 90061 = 25·3600 + 60 + 1 gives "25:01:01", and 360000 gives
    // three hour digits. A negative input is shown as zero.
    for (const auto &[seconds, text] : cases) EXPECT_EQ(TimerControl::formatElapsed(seconds), QString(text)) << seconds;
}

TEST_F(TimerControlTest, StartStoresNowTicksEverySecondAndStopRemovesTheStartTime) {
    auto timer = makeTimer();
    // Virtual time does not move until advance(), so start() must store exactly this value.
    const qint64 startedAt = scheduler->nowMs();
    test::await(timer->start());
    EXPECT_TRUE(timer->isRunning());
    EXPECT_EQ(test::await(prefs->timerStartTime()), startedAt);
    second(1);
    second(2);
    second(3);
    // Each text is the time elapsed since startedAt, one second more per advance.
    EXPECT_EQ(ticks, (QStringList{"00:00:01", "00:00:02", "00:00:03"}));

    test::await(timer->start());  // a second start changes nothing
    EXPECT_EQ(test::await(prefs->timerStartTime()), startedAt);

    test::await(timer->stop());
    EXPECT_FALSE(timer->isRunning());
    EXPECT_EQ(test::await(prefs->timerStartTime()), std::nullopt);
    scheduler->advance(5s);
    drain();
    EXPECT_EQ(ticks.size(), 3) << "no tick after stop";
    // A stop on a stopped timer only logs; the expected log below records both repeated calls.
    test::await(timer->stop());

    EXPECT_EQ(messages(), (QStringList{"Try to start timer", QStringLiteral("Timer started at %1.").arg(startedAt),
                                       "Timer started.", "Try to start timer", "Timer is already running.",
                                       "Try to stop timer", "Timer stopped and start time removed.",
                                       "Try to stop timer", "Timer is already stopped."}));
}

TEST_F(TimerControlTest, ARunningCountSurvivesARestartOfTheClient) {
    // Stored 100 h 2 min 3 s in the past, so one tick later the text reads 100:02:04.
    const qint64 storedStart = scheduler->nowMs() - (100LL * 3600 + 2 * 60 + 3) * 1000;
    test::await(prefs->setTimerStartTime(storedStart));

    auto timer = makeTimer();  // a new process: a fresh control over the same preferences
    test::await(timer->start());
    EXPECT_EQ(test::await(prefs->timerStartTime()), storedStart);
    EXPECT_TRUE(messages().contains(QStringLiteral("Resuming timer from stored start time: %1.").arg(storedStart)));
    second(1);
    EXPECT_EQ(ticks, QStringList{"100:02:04"});

    // The timer of a control that is gone stops ticking.
    timer.reset();
    // The control is gone, so the count must stay at one despite three more virtual seconds.
    scheduler->advance(3s);
    drain();
    EXPECT_EQ(ticks.size(), 1);
}

TEST_F(TimerControlTest, AStopDuringAStartWinsAndNoTickFollows) {
    auto timer = makeTimer();
    auto starting = timer->start();  // waits on the store
    // The start is still waiting on the store when the stop is issued; both are awaited only
    // afterwards.
    auto stopping = timer->stop();
    test::await(std::move(starting));
    test::await(std::move(stopping));
    EXPECT_FALSE(timer->isRunning());
    EXPECT_EQ(test::await(prefs->timerStartTime()), std::nullopt);
    scheduler->advance(3s);
    drain();
    EXPECT_TRUE(ticks.isEmpty());
    // No repeating timer is left on the scheduler, which is why the drained advance produced no
    // tick.
    EXPECT_EQ(scheduler->pendingTimers(), 0);
}
