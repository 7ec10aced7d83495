/*
 * Tests EventBus. fire() queues an event, and listeners run only when the event loop is processed,
 * in firing order, even for events fired from inside a listener or from another thread. on<T>()
 * returns a subscription that receives T and its subclasses. Cancelling it, or letting it go out
 * of scope, stops delivery, even of events already queued. Nudge is a payload-free AppEvent local
 * to these tests.
 */
#include "core/event_bus/lifecycle_events.h"
#include "domain/connection_events.h"
#include "features/app/app_events.h"
#include "features/servers/servers_events.h"
#include "features/timer/timer_events.h"
#include "test_support.h"

#include <QThread>

#include <thread>

using namespace nimbra;

namespace {
// An event with no payload, of no feature.
struct Nudge final : AppEvent {};
}  // namespace

TEST(EventBus, DeliversAfterTheFiringStepInFiringOrder) {
    EventBus bus;
    QStringList seen;
    auto states = bus.on<VpnStateChanged>([&](const VpnStateChanged &e) {
        seen << connectionStatusName(e.status);
        // Fired during delivery: comes after everything already fired.
        if (e.status == ConnectionStatus::Connecting) bus.fire(VpnStateChanged(ConnectionStatus::Connected));
    });
    auto failures = bus.on<VpnStartFailed>([&](const VpnStartFailed &e) {
        seen << QStringLiteral("failed:") + errorCodeName(e.errorCode);
    });

    bus.fire(VpnStateChanged(ConnectionStatus::Connecting));
    bus.fire(VpnStateChanged(ConnectionStatus::Disconnected));
    bus.fire(VpnStartFailed(ErrorCode::tunUnavailable));
    EXPECT_TRUE(seen.isEmpty()) << "delivery must wait for the firing step to finish";
    test::processEvents();
    EXPECT_EQ(seen, (QStringList{"Connecting", "Disconnected", "failed:TUN_UNAVAILABLE", "Connected"}));
}

TEST(EventBus, ListenersOfABaseClassReceiveItsSubclassesOnly) {
    EventBus bus;
    int lifecycle = 0, resumes = 0, others = 0;
    auto a = bus.on<LifecycleEvent>([&](const LifecycleEvent &) { ++lifecycle; });
    auto b = bus.on<OnResumeLifecycleEvent>([&](const OnResumeLifecycleEvent &) { ++resumes; });
    auto c = bus.on<OnVpnCoreReady>([&](const OnVpnCoreReady &) { ++others; });
    // Both lifecycle events reach the base-class listener, while only the resume listener's own
    // type reaches it.
    bus.fire(OnResumeLifecycleEvent{});
    bus.fire(OnPauseLifecycleEvent{});
    test::processEvents();
    EXPECT_EQ(lifecycle, 2);
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(others, 0);
}

TEST(EventBus, EventsFiredWhileNobodyListensAreLost) {
    EventBus bus;
    // Fired before any listener exists, so it is dropped.
    bus.fire(OnTimerTick(QStringLiteral("00:00:01")));
    QStringList ticks;
    auto sub = bus.on<OnTimerTick>([&](const OnTimerTick &e) { ticks << e.time; });
    bus.fire(OnTimerTick(QStringLiteral("00:00:02")));
    // Subscribed after the fire: does not see it.
    QStringList late;
    // Subscribes after 00:00:02 was fired but before delivery, and still misses it: an event's
    // receivers are fixed when it is fired.
    auto lateSub = bus.on<OnTimerTick>([&](const OnTimerTick &e) { late << e.time; });
    test::processEvents();
    EXPECT_EQ(ticks, QStringList{"00:00:02"});
    EXPECT_TRUE(late.isEmpty());
}

TEST(EventBus, ACancelledSubscriptionGetsNothingEvenIfAlreadyQueued) {
    EventBus bus;
    int count = 0;
    auto sub = bus.on<Nudge>([&](const Nudge &) { ++count; });
    bus.fire(Nudge{});
    // Cancelled after the first Nudge is queued but before delivery, so even that one is not
    // delivered.
    sub.cancel();
    bus.fire(Nudge{});
    test::processEvents();
    EXPECT_EQ(count, 0);
    {
        auto scoped = bus.on<Nudge>([&](const Nudge &) { ++count; });
        bus.fire(Nudge{});
        test::processEvents();
    }
    // The scoped subscription ended at its brace, so this Nudge is not counted and the total stays
    // 1.
    bus.fire(Nudge{});
    test::processEvents();
    EXPECT_EQ(count, 1);
}

TEST(EventBus, EventsFiredFromWorkerThreadsArriveOnTheBusThread) {
    EventBus bus;
    QThread *deliveredOn = nullptr;
    auto sub = bus.on<OnServersPingUpdated>([&](const OnServersPingUpdated &e) {
        deliveredOn = QThread::currentThread();
        EXPECT_EQ(e.pings.value(QStringLiteral("de-1")).delay, QStringLiteral("42"));
    });
    std::thread worker([&] {
        // Fired from a plain std::thread rather than the test's thread.
        bus.fire(OnServersPingUpdated({{QStringLiteral("de-1"), PingResult{QStringLiteral("42"), QStringLiteral("tcp")}}}));
    });
    worker.join();
    // Keeps the event loop running until the listener has run, since delivery happens on the bus's
    // thread.
    ASSERT_TRUE(test::spinUntil([&] { return deliveredOn != nullptr; }));
    EXPECT_EQ(deliveredOn, QThread::currentThread());
}
