// The main window's rules: where a saved window opens again, when its bounds are saved,
// the single reveal, and what the close button does while the VPN is on.
#include "core/async/scheduler.h"
#include "core/async/task_utils.h"
#include "core/event_bus/event_bus.h"
#include "domain/connection_status.h"
#include "features/app/app_events.h"
#include "core/logger/logger.h"
#include "core/preferences/preferences.h"
#include "presentation/app/close_request_handler.h"
#include "presentation/app/system_color_scheme.h"
#include "presentation/app/termination_signals.h"
#include "presentation/app/theme_listener.h"
#include "presentation/app/window_bounds_keeper.h"
#include "presentation/app/window_manager.h"
#include "presentation/app/window_reveal.h"
#include "presentation/theme/theme_controller.h"
#include "preferences_fixture.h"
#include "recording_vpn_manager.h"
#include "test_support.h"

#include <QApplication>
#include <QDBusConnection>
#include <QProcess>
#include <QTimer>
#include <QWidget>


#include <csignal>

using namespace nimbra;
using namespace std::chrono_literals;

namespace {

// A window that only records: geometry is what the test sets.
class ScriptedWindow final : public AbstractWindowManager {
public:
    // Tests set these flags and the rect directly to stage a window state. Only moveTo emits a
    // signal, so a test that changes them by hand emits metricsChanged itself.
    bool visible = false, maximized = false, fullScreen = false, destroyed = false;
    // The size 932 x 685 comes back in every saved bound below, for example {20, 20, 932, 685}
    // after moveTo(20, 20).
    QRectF rect{100, 100, 932, 685};
    // These are the names of the calls that change visibility or state, in the order they were
    // made. Tests compare whole sequences, so an extra or reordered call fails them.
    QStringList calls;

    bool isVisible() const override { return visible; }
    void show() override { visible = true, calls << QStringLiteral("show"); }
    void focus() override { calls << QStringLiteral("focus"); }
    void maximize() override { maximized = true, calls << QStringLiteral("maximize"); }
    bool isMaximized() const override { return maximized; }
    // This fake window is never minimised, so no test covers that branch.
    bool isMinimized() const override { return false; }
    bool isFullScreen() const override { return fullScreen; }
    QRectF bounds() const override { return rect; }
    void setBounds(const QRectF &b) override { rect = b; }
    // Minimum size, centring and prevent-close are ignored here. Tests that need a real close path
    // use QtWindowManager instead.
    void setMinimumSize(const QSizeF &) override {}
    void centre(const QSizeF &) override {}
    void setPreventClose(bool) override {}
    void hide() override { visible = false, calls << QStringLiteral("hide"); }
    void destroy() override { destroyed = true, calls << QStringLiteral("destroy"); }
    void setTitle(const QString &t) override { title = t; }
    QString title;

    // Moves the rect, then emits moved, the signal that WindowBoundsKeeper debounces.
    void moveTo(double x, double y) {
        rect.moveTo(x, y);
        Q_EMIT moved();
    }
};

// The fake desktop portal, a process of its own on the session bus: it starts with
// `scheme` and changes it on `set`.
class FakePortal {
public:
    // Starts the portal helper program with the initial scheme as its only argument.
    explicit FakePortal(uint scheme) {
        process_.start(QStringLiteral(NIMBRA_FAKE_PORTAL), {QString::number(scheme)});
        // Waits until the helper has printed a line or has exited. The result is not checked: the
        // readLine below then decides readiness.
        test::spinUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; });
        // Only a first line of "ready" counts. "taken", no output or an early exit all leave
        // ready_ false.
        ready_ = process_.readLine().trimmed() == "ready";
    }
    ~FakePortal() {
        // Closing the helper's standard input is what makes it quit. It is killed only if it is
        // still running after 5 s.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) process_.kill();
    }
    bool ready() const { return ready_; }
    // The helper acts on each newline-terminated number, so the newline is required.
    void set(uint scheme) { process_.write(QByteArray::number(scheme) + '\n'); }

private:
    QProcess process_;
    bool ready_ = false;
};

}  // namespace

TEST(RestorableBounds, DisplayAndClampRules) {
    // There are two work areas side by side. The second one starts at x = 1920 and is 984 high.
    const QList<DisplayArea> displays{{QRectF(0, 0, 1920, 1040)}, {QRectF(1920, 0, 1280, 984)}};
    struct Case {
        const char *name;
        std::optional<WindowBounds> saved;
        std::optional<QRectF> expected;
    };
    const Case cases[] = {
        {"nothing saved", std::nullopt, std::nullopt},
        {"fits as saved", WindowBounds{200, 100, 932, 685}, QRectF(200, 100, 932, 685)},
        {"on the second display", WindowBounds{2000, 50, 900, 700}, QRectF(2000, 50, 900, 700)},
        {"display no longer attached", WindowBounds{4000, 100, 932, 685}, std::nullopt},
        {"left edge is inside, right edge is not", WindowBounds{1920 + 1280, 0, 932, 685}, std::nullopt},
        {"larger than the work area", WindowBounds{10, 10, 3000, 2000}, QRectF(0, 0, 1920, 1040)},
        {"below the minimum", WindowBounds{10, 10, 100, 100}, QRectF(10, 10, 326, 543)},
        {"pulled back inside", WindowBounds{1800, 900, 932, 685}, QRectF(1920 - 932, 1040 - 685, 932, 685)},
    };
    for (const Case &c : cases) EXPECT_EQ(restorableBounds(c.saved, displays), c.expected) << c.name;

    const QList<DisplayArea> tiny{{QRectF(0, 0, 300, 400)}};
    // The minimum 326 x 543 outranks a 300 x 400 display, and the position is clamped to 0, 0
    // rather than going negative.
    EXPECT_EQ(restorableBounds(WindowBounds{50, 50, 932, 685}, tiny), QRectF(0, 0, 326, 543))
        << "never below the minimum, never left of or above the origin";
}

class WindowRulesTest : public test::TempDirTest {
protected:
    // Virtual time moves only through tick, so debounces and timeouts are exact to the
    // millisecond.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    // The preferences file lives in the test's temporary directory and uses the same virtual
    // clock.
    std::shared_ptr<Preferences> prefs = test::makePreferences(temp.path(), scheduler);
    ScriptedWindow window;

    std::optional<WindowBounds> savedBounds() { return test::await(prefs->windowBounds()); }
    // Queued continuations run only after processEvents, so advancing time alone would not let a
    // finished delay resume its task.
    void tick(Milliseconds by) {
        scheduler->advance(by);
        test::processEvents();
    }
};

// Timeline: a move at t = 0, another at t = 300, nothing saved at t = 699, a save at t = 700. The
// 400 ms debounce restarts on each move.
TEST_F(WindowRulesTest, BoundsAreSavedOnceAfterABurstAndOnlyWhenChanged) {
    WindowBoundsKeeper keeper(&window, prefs, scheduler);
    // The write to preferences may finish after the debounce fires, so each check waits until the
    // keeper is idle.
    const auto settle = [&] { ASSERT_TRUE(test::spinUntil([&] { return keeper.isIdle(); })); };
    window.moveTo(10, 10);
    tick(300ms);
    window.moveTo(20, 20);
    tick(399ms);
    EXPECT_FALSE(savedBounds()) << "the burst is still going";
    tick(1ms);
    settle();
    EXPECT_EQ(savedBounds(), (WindowBounds{20, 20, 932, 685}));
    EXPECT_FALSE(test::await(prefs->windowMaximized()));

    // Moving away and back within the debounce writes nothing new.
    test::await(prefs->setWindowBounds(1, 1, 1, 1));
    // The net movement is zero and the window ends at the bounds the keeper last saved. The stored
    // marker 1, 1, 1, 1 survives, which shows the comparison is against that last save, not
    // against the file.
    window.moveTo(30, 30);
    window.moveTo(20, 20);
    tick(400ms);
    settle();
    EXPECT_EQ(savedBounds(), (WindowBounds{1, 1, 1, 1}));

    // Maximised: only the flag; the normal bounds stay.
    window.maximized = true;
    // A maximised rect must not overwrite the normal bounds. Only the maximised flag is written.
    window.rect = QRectF(0, 0, 1920, 1040);
    Q_EMIT window.metricsChanged();
    tick(400ms);
    settle();
    EXPECT_TRUE(test::await(prefs->windowMaximized()));
    EXPECT_EQ(savedBounds(), (WindowBounds{1, 1, 1, 1}));

    // In full screen nothing is written at all, so the maximised flag stays at true from the step
    // before.
    window.fullScreen = true;
    window.maximized = false;
    Q_EMIT window.metricsChanged();
    tick(400ms);
    settle();
    EXPECT_TRUE(test::await(prefs->windowMaximized())) << "nothing is saved in full screen";
}

TEST_F(WindowRulesTest, TheWindowIsRevealedExactlyOnce) {
    EventBus bus;
    {
        // false here means no maximize call. The second revealer passes true and gets a trailing
        // maximize.
        WindowRevealer revealer(&window, bus, *scheduler, false);
        QStringList reasons;
        revealer.onRevealed = [&](const QString &r) { reasons << r; };
        // At 29999 ms the 30 s fallback has not yet fired.
        tick(29999ms);
        EXPECT_FALSE(window.visible);
        bus.fire(OnVpnCoreReady{});
        test::processEvents();
        // A second ready event, and then the passing of the fallback time, each leave the single
        // reveal as it was.
        bus.fire(OnVpnCoreReady{});
        tick(30s);
        EXPECT_EQ(reasons, QStringList{QStringLiteral("core ready")});
        // A reveal is show followed by focus.
        EXPECT_EQ(window.calls, (QStringList{QStringLiteral("show"), QStringLiteral("focus")}));
    }
    ScriptedWindow late;
    // The fallback counts from this revealer's construction, not from the clock's start, so
    // tick(30s) reaches it exactly.
    WindowRevealer revealer(&late, bus, *scheduler, true);
    QStringList reasons;
    revealer.onRevealed = [&](const QString &r) { reasons << r; };
    tick(30s);
    bus.fire(OnVpnCoreReady{});
    test::processEvents();
    EXPECT_EQ(reasons, QStringList{QStringLiteral("timeout")}) << "a ready event after the fallback changes nothing";
    EXPECT_EQ(late.calls, (QStringList{QStringLiteral("show"), QStringLiteral("focus"), QStringLiteral("maximize")}));
}

class CloseTest : public WindowRulesTest {
protected:
    // The fake VPN's disable delays run on the same virtual clock.
    std::shared_ptr<test::RecordingVpnManager> vpn = std::make_shared<test::RecordingVpnManager>(scheduler);
    std::shared_ptr<Logger> logger = std::make_shared<Logger>();
    int dialogs = 0;
    // If no answer is set, ask returns false.
    std::optional<bool> answer;  // none: the dialog stays up until the test answers
    std::shared_ptr<ManualScheduler> dialogTime = scheduler;

    // The keeper is optional. Without one the handler has no pending bounds to write on close.
    std::unique_ptr<CloseRequestHandler> handler(WindowBoundsKeeper *keeper = nullptr) {
        return std::make_unique<CloseRequestHandler>(CloseRequestHandler::Dependencies{
            &window, keeper, vpn, logger, scheduler, [this]() -> QCoro::Task<bool> { return ask(this); }});
    }
    // The user answers after 1 s of virtual time.
    static QCoro::Task<bool> ask(CloseTest *self) {
        // The counter rises when the dialog is asked for, before the wait. This is how a second
        // concurrent request that shows no dialog can be detected.
        ++self->dialogs;
        // The answer arrives only after a tick of at least 1000 ms, which keeps the dialog up
        // until then.
        auto wait = self->scheduler->delay(1000ms);
        co_await std::move(wait);
        co_return self->answer.value_or(false);
    }
};

TEST_F(CloseTest, ClosesAtOnceUnlessConnectedOrConnecting) {
    // Neither status needs confirmation. The request finishes without any tick, so the destroy
    // happens at once.
    for (const ConnectionStatus s : {ConnectionStatus::Disconnected, ConnectionStatus::Disconnecting}) {
        window.destroyed = false;
        vpn->status = s;
        auto h = handler();
        test::await(h->handleCloseRequest());
        EXPECT_TRUE(window.destroyed);
        EXPECT_EQ(dialogs, 0);
    }
}

TEST_F(CloseTest, AsksOnceAndStaysOpenOnNo) {
    // Connecting asks just as Connected does.
    vpn->status = ConnectionStatus::Connecting;
    WindowBoundsKeeper keeper(&window, prefs, scheduler);
    // The move starts a debounced save. The bounds are checked after processEvents with no tick,
    // so the close must write them without waiting 400 ms.
    window.moveTo(42, 43);  // a pending save is written at once on close
    auto h = handler(&keeper);
    answer = false;
    nimbra::spawn(h->handleCloseRequest());
    // Both requests are spawned before either resumes. They test the guard against a second
    // dialog.
    nimbra::spawn(h->handleCloseRequest());
    test::processEvents();
    EXPECT_EQ(savedBounds(), (WindowBounds{42, 43, 932, 685}));
    EXPECT_EQ(dialogs, 1) << "a second click while the dialog is up shows nothing";
    // After the "no" answer the dialog is gone, but the window stays and the VPN is not touched.
    tick(1000ms);
    EXPECT_FALSE(h->dialogShowing());
    EXPECT_FALSE(window.destroyed);
    EXPECT_FALSE(vpn->calls.contains(QStringLiteral("disableVpn")));
}

TEST_F(CloseTest, OnYesHidesTurnsTheVpnOffAndCloses) {
    vpn->status = ConnectionStatus::Connected;
    answer = true;
    auto h = handler();
    nimbra::spawn(h->handleCloseRequest());
    tick(1000ms);
    EXPECT_TRUE(window.destroyed);
    // The window is hidden before the disconnect and destroyed after it, so the user never sees it
    // waiting.
    EXPECT_EQ(window.calls, (QStringList{QStringLiteral("hide"), QStringLiteral("destroy")}));
    EXPECT_TRUE(vpn->calls.contains(QStringLiteral("disableVpn")));
}

TEST_F(CloseTest, AStuckOrFailingDisconnectStillClosesWithinFiveSeconds) {
    vpn->status = ConnectionStatus::Connected;
    // The disconnect would take 60 s, far longer than the close waits.
    vpn->disableDelay = 60000ms;
    answer = true;
    auto h = handler();
    nimbra::spawn(h->handleCloseRequest());
    tick(1000ms);
    EXPECT_EQ(window.calls, QStringList{QStringLiteral("hide")});
    // The 5 s bound counts from the answer at t = 1000: no destroy at 5999, a destroy at 6000.
    tick(4999ms);
    EXPECT_FALSE(window.destroyed);
    tick(1ms);
    EXPECT_TRUE(window.destroyed);
    // Lets the abandoned 60 s disconnect finish so that no timer outlives the test.
    tick(60s);  // the abandoned disconnect ends too

    window.destroyed = false;
    vpn->disableDelay.reset();
    // Here the disconnect fails at once. The window still closes right after the answer, and the
    // failure is only logged.
    vpn->disableFails = true;
    vpn->status = ConnectionStatus::Connected;
    auto failing = handler();
    nimbra::spawn(failing->handleCloseRequest());
    tick(1000ms);
    EXPECT_TRUE(window.destroyed);
    bool logged = false;
    for (const auto &record : logger->history())
        logged |= record.message == QStringLiteral("Failed to stop VPN on exit");
    EXPECT_TRUE(logged);
}

TEST_F(CloseTest, ATerminationRequestTurnsTheVpnOffWithoutAskingEvenWithTheDialogUp) {
    vpn->status = ConnectionStatus::Disconnected;
    // While disconnected, a termination goes straight to destroy, without a hide or a disconnect.
    test::await(handler()->handleTerminationRequest());
    EXPECT_EQ(window.calls, QStringList{QStringLiteral("destroy")});
    EXPECT_FALSE(vpn->calls.contains(QStringLiteral("disableVpn")));

    // Connected, with the close dialog already up: the termination does not wait for the
    // answer, and the later "yes" does nothing more.
    window.calls.clear();
    window.destroyed = false;
    vpn->status = ConnectionStatus::Connected;
    vpn->disableDelay = 60000ms;
    answer = true;
    auto h = handler();
    // The close request is left waiting with its dialog up. The termination requests then run
    // while it is pending.
    nimbra::spawn(h->handleCloseRequest());
    test::processEvents();
    nimbra::spawn(h->handleTerminationRequest());
    // The duplicate termination adds no second hide, disconnect or destroy.
    nimbra::spawn(h->handleTerminationRequest());
    test::processEvents();
    EXPECT_EQ(window.calls, QStringList{QStringLiteral("hide")});
    // The dialog's "yes" lands at 1 s inside this tick and does nothing. The destroy comes 5 s
    // after the termination.
    tick(4999ms);
    EXPECT_FALSE(window.destroyed);
    tick(1ms);
    EXPECT_TRUE(window.destroyed) << "bounded by the same 5 seconds";
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(vpn->calls.count(QStringLiteral("disableVpn")), 1);
    EXPECT_EQ(window.calls.count(QStringLiteral("destroy")), 1);
    tick(60s);
}

// Windows holds the process at the session's end until the request's work is settled:
// the handler settles once the window is closed, never before.
TEST_F(CloseTest, SettlesOnlyOnceTheWindowIsClosed) {
    int settled = 0;
    QObject context;
    // settled is the termination watcher's signal. The handler emits it when its work is done.
    QObject::connect(&TerminationSignals::instance(), &TerminationSignals::settled, &context, [&] { ++settled; });
    vpn->status = ConnectionStatus::Disconnected;
    // With nothing to turn off, the handler settles once, right after the destroy.
    test::await(handler()->handleTerminationRequest());
    EXPECT_EQ(settled, 1) << "nothing to turn off";

    settled = 0;
    window.destroyed = false;
    vpn->status = ConnectionStatus::Connected;
    vpn->disableDelay = 60000ms;
    auto h = handler();
    nimbra::spawn(h->handleTerminationRequest());
    // During the stuck disconnect the handler does not settle until the 5 s bound closes the
    // window. The settle and the destroy happen together.
    tick(4999ms);
    EXPECT_EQ(settled, 0) << "the disconnect is still under way";
    tick(1ms);
    EXPECT_TRUE(window.destroyed);
    EXPECT_EQ(settled, 1);
    tick(60s);

    // A close the user confirmed settles too (a session's end may have come meanwhile).
    settled = 0;
    window.destroyed = false;
    vpn->disableDelay.reset();
    vpn->status = ConnectionStatus::Connected;
    // The confirmed close takes the same end path and emits settled as well.
    answer = true;
    auto asked = handler();
    nimbra::spawn(asked->handleCloseRequest());
    tick(1000ms);
    EXPECT_TRUE(window.destroyed);
    EXPECT_EQ(settled, 1);
}

namespace {
// Waits on the virtual clock, then throws. It never returns a value, so the handler's catch path
// is the only one taken.
QCoro::Task<bool> aQuestionThatFailsAfter(ManualScheduler &scheduler, Milliseconds delay) {
    co_await scheduler.delay(delay);
    throw Error(QStringLiteral("the dialog went away"));
}
}  // namespace

// The handler may go (the window's teardown) while one of its steps waits. When that step
// then fails, the handler's error handling must not run on what is gone (ASan watches).
TEST_F(CloseTest, AStepFailingAfterTheHandlerIsGoneTouchesNothing) {
    // These are the messages the handler logs when a step fails. Any of them appearing after the
    // reset would mean its error handling ran on a destroyed handler.
    const QStringList failures{QStringLiteral("Failed to save the window bounds on exit"),
                               QStringLiteral("Failed to ask before closing"), QStringLiteral("Failed to stop VPN on exit")};
    const auto logged = [&] {
        QStringList seen;
        for (const auto &record : logger->history())
            if (failures.contains(record.message)) seen << record.message;
        return seen;
    };

    // The bounds cannot be saved (a damaged preferences file).
    test::writeFile(path("preferences.json"), "{ damaged");
    {
        // The keeper outlives the handler, so its failing save completes only after the handler is
        // gone.
        WindowBoundsKeeper keeper(&window, prefs, scheduler);
        auto h = handler(&keeper);
        nimbra::spawn(h->handleCloseRequest());
        // The handler is destroyed while the save step is still waiting.
        h.reset();
        ASSERT_TRUE(test::spinUntil([&] { return keeper.isIdle(); }));
        test::processEvents();
    }

    // The question fails once the handler is gone.
    vpn->status = ConnectionStatus::Connected;
    auto asking = std::make_unique<CloseRequestHandler>(CloseRequestHandler::Dependencies{
        &window, nullptr, vpn, logger, scheduler, [this] { return aQuestionThatFailsAfter(*scheduler, 1000ms); }});
    nimbra::spawn(asking->handleCloseRequest());
    // The handler is destroyed before the question throws at t + 1000.
    asking.reset();
    tick(1000ms);

    // The disconnect fails once the handler is gone.
    answer = true;
    // The "yes" at 1 s hides the window. The disconnect then fails 2 s later, after the reset
    // below.
    vpn->disableDelay = 2000ms;
    vpn->disableFails = true;
    auto h = handler();
    nimbra::spawn(h->handleCloseRequest());
    tick(1000ms);
    EXPECT_EQ(window.calls, QStringList{QStringLiteral("hide")});
    h.reset();
    tick(2000ms);

    // The failure text prints whatever was logged, to make a failing run readable.
    EXPECT_TRUE(logged().isEmpty()) << logged().join(QStringLiteral(", ")).toStdString();
    // A handler that is gone never reaches destroy, so the window stays hidden.
    EXPECT_EQ(window.calls, QStringList{QStringLiteral("hide")}) << "nothing closes for a handler that is gone";
}

namespace {
// The co_return makes this a coroutine. The body throws before reaching it.
QCoro::Task<bool> aQuestionThatFails() {
    throw Error(QStringLiteral("no dialog could be shown"));
    co_return false;
}
}  // namespace

// The whole close path on a real window, from the close button or SIGTERM to the end of
// the event loop: the preferences file is damaged, so the bounds cannot be saved, and one
// more step fails. The VPN still goes off within the 5 seconds and the loop ends with 0.
TEST_F(CloseTest, NoFailingStepKeepsTheProcessOrTheTunnelAlive) {
    // The damaged file makes every case's save on exit fail and log, which the count of 3 below
    // checks.
    test::writeFile(path("preferences.json"), "{ damaged");
    struct Case {
        const char *name;
        bool bySignal;
        bool questionFails;
        bool disableFails;
        bool disableHangs;
    };
    const Case cases[] = {
        {"close button, the question cannot be shown", false, true, false, false},
        {"SIGTERM, the disconnect fails", true, false, true, false},
        {"SIGTERM, the disconnect never ends", true, false, false, true},
    };
    // Real signal handlers are needed so that raise(SIGTERM) becomes a termination request.
    TerminationSignals::instance().install();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vpn->calls.clear();
        vpn->status = ConnectionStatus::Connected;
        vpn->disableFails = c.disableFails;
        // The hang is a 60 s disconnect, well past the 5 s bound. nullopt restores the immediate
        // disconnect.
        vpn->disableDelay = c.disableHangs ? std::optional<Milliseconds>(60s) : std::nullopt;
        answer = true;
        QWidget top;
        QtWindowManager manager(&top);
        // With close prevented, the close button becomes a closeRequested request instead of a
        // close.
        manager.setPreventClose(true);
        WindowBoundsKeeper keeper(&manager, prefs, scheduler);
        CloseRequestHandler handler({&manager, &keeper, vpn, logger, scheduler, [this, &c]() -> QCoro::Task<bool> {
                                         return c.questionFails ? aQuestionThatFails() : ask(this);
                                     }});
        QObject requests;
        handler.listen(&requests);

        const qint64 started = scheduler->nowMs();
        // This runs once exec has started. The move gives the keeper bounds to save, then the
        // case's trigger fires.
        QTimer::singleShot(0, &top, [&] {
            top.show();
            top.move(40, 50);
            if (c.bySignal) ::raise(SIGTERM);
            else top.close();
        });
        // Virtual time moves whenever something waits on it; a close that never ends
        // gives up after 30 s of it (or 10 s of real time while nothing waits at all).
        QTimer clock;
        // The timer fires on each loop pass. Virtual time moves in 100 ms steps, and only while a
        // timer waits. Exit code 7 marks a close that needed more than 30 s of virtual time.
        QObject::connect(&clock, &QTimer::timeout, [&] {
            if (scheduler->pendingTimers() > 0) scheduler->advance(100ms);
            if (scheduler->nowMs() - started > 30000) QCoreApplication::exit(7);
        });
        clock.start(0);
        QTimer stuck;
        stuck.setSingleShot(true);
        // Exit code 8 marks a loop that stopped making progress in real time.
        QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(8); });
        stuck.start(10000);

        // Only a normal end of the loop, from the destroyed last window, returns 0.
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_EQ(vpn->calls.count(QStringLiteral("disableVpn")), 1);
        EXPECT_FALSE(top.isVisible());
        if (c.disableHangs) {
            EXPECT_GE(scheduler->nowMs() - started, 5000);
            // In 100 ms steps, the 5 s timeout shows up between 5000 and 5999 ms of elapsed
            // virtual time.
            EXPECT_LT(scheduler->nowMs() - started, 6000) << "bounded by the same 5 seconds";
        }
    }
    TerminationSignals::instance().uninstall();
    int unsaved = 0;
    for (const auto &record : logger->history())
        unsaved += record.message == QStringLiteral("Failed to save the window bounds on exit");
    // One save failure is logged per case.
    EXPECT_EQ(unsaved, 3);
    vpn->disableDelay.reset();
    // Finishes the last case's abandoned 60 s disconnect.
    tick(60s);  // the abandoned disconnect ends too
}

TEST(TerminationSignals, SignalsArriveOnTheEventLoopAndAnIgnoredInterruptStaysIgnored) {
    auto &watcher = TerminationSignals::instance();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    // Stands in for a process started in the background, where SIGINT arrives already ignored.
    // install must keep that ignore in place.
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &before), 0);
    watcher.install();
    QList<int> received;
    QObject context;
    QObject::connect(&watcher, &TerminationSignals::requested, &context, [&](int number) { received.append(number); });

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGHUP), 0);
    // The signals are delivered through the event loop, so the test spins until both have arrived,
    // then checks their order.
    EXPECT_TRUE(test::spinUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (QList<int>{SIGTERM, SIGHUP}));
    struct sigaction interrupt {};
    ::sigaction(SIGINT, nullptr, &interrupt);
    EXPECT_EQ(interrupt.sa_handler, SIG_IGN) << "started in the background: Ctrl-C is not ours";

    // uninstall puts SIGTERM back to the default action. The line after it restores the SIGINT
    // action the test replaced.
    watcher.uninstall();
    struct sigaction term {};
    ::sigaction(SIGTERM, nullptr, &term);
    EXPECT_EQ(term.sa_handler, SIG_DFL);
    ::sigaction(SIGINT, &before, nullptr);
}

TEST(QtWindowManager, CloseIsARequestWhilePreventedAndDestroyCloses) {
    QWidget top;
    QtWindowManager manager(&top);
    int requests = 0;
    QObject::connect(&manager, &AbstractWindowManager::closeRequested, [&] { ++requests; });
    top.show();
    manager.setPreventClose(true);
    // close() returns false while close is prevented. The window stays up and exactly one request
    // is emitted.
    EXPECT_FALSE(top.close());
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(top.isVisible());
    // destroy closes the window for real without emitting another request.
    manager.destroy();
    EXPECT_FALSE(top.isVisible());
    EXPECT_EQ(requests, 1);
}

TEST(QtWindowManager, DestroyedFromTheCloseRequestItselfTheWindowCloses) {
    // Closing while disconnected answers at once, inside the close event.
    QWidget top;
    QtWindowManager manager(&top);
    // The handler destroys the window inside the close event. close() then succeeds and returns
    // true.
    QObject::connect(&manager, &AbstractWindowManager::closeRequested, &manager, [&] { manager.destroy(); });
    top.show();
    manager.setPreventClose(true);
    EXPECT_TRUE(top.close());
    EXPECT_FALSE(top.isVisible());
}

TEST(QtWindowManager, DestroyingTheHiddenWindowEndsTheLoop) {
    // Closing with the VPN on hides the window first; destroying it must still end the
    // loop as the last window closing does.
    QWidget top;
    QtWindowManager manager(&top);
    manager.setPreventClose(true);
    QTimer::singleShot(0, &manager, [&] {
        top.show();
        // The window is hidden before it is destroyed. The loop must still end with 0.
        manager.hide();
        manager.destroy();
    });
    QTimer stuck;  // fails the test instead of hanging it
    QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    stuck.start(20000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(top.isVisible());
}

TEST(ThemeListener, FollowsTheSystemOnlyWhileTheChoiceIsAuto) {
    bool isAuto = true;
    // SystemColorScheme reads the system theme from this variable here. Each change is announced
    // by calling systemThemeChanged by hand.
    qputenv("NIMBRA_SYSTEM_THEME", "dark");
    SystemColorScheme scheme;
    QList<bool> sent;
    // The listener sends the current theme once at construction, then again on each change while
    // the choice is auto.
    ThemeListener listener([&] { return isAuto; }, [&](bool dark) { sent << dark; }, scheme);
    EXPECT_EQ(sent, QList<bool>{true}) << "at start: auto with the system dark sends dark";
    qputenv("NIMBRA_SYSTEM_THEME", "light");
    listener.systemThemeChanged();
    EXPECT_EQ(sent, (QList<bool>{true, false}));
    isAuto = false;
    qputenv("NIMBRA_SYSTEM_THEME", "dark");
    listener.systemThemeChanged();
    // With auto off, a system change sends nothing.
    EXPECT_EQ(sent.size(), 2) << "an explicit choice is left alone";
    qunsetenv("NIMBRA_SYSTEM_THEME");
}

TEST(ThemeListener, FollowsTheDesktopPortalsColorSchemeWhileRunning) {
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "needs a private D-Bus session: run through scripts/test (dbus-run-session)";
    // Scheme 1, prefer dark, is the starting value.
    FakePortal portal(1);
    ASSERT_TRUE(portal.ready()) << "another portal owns the name: run in a private session";

    SystemColorScheme scheme;
    QList<bool> sent;
    ThemeListener listener([] { return true; }, [&](bool dark) { sent << dark; }, scheme);
    EXPECT_EQ(sent, QList<bool>{true}) << "at start: the portal prefers dark";

    // Without a preference the platform's palette decides, not the client's own: the
    // offscreen platform's is light, the client's is dark here.
    QApplication::setPalette(ThemeController::paletteFor(AppColors::dark()));
    struct Step {
        uint scheme;
        bool dark;
    };
    // 2 gives light, 1 gives dark, and 0 (no preference) gives the offscreen platform's light.
    const Step steps[] = {{2, false}, {1, true}, {0, false}};
    for (const Step &step : steps) {
        const qsizetype before = sent.size();
        portal.set(step.scheme);
        // Each SettingChanged from the helper must produce a new send. The test waits for it
        // before checking the value.
        ASSERT_TRUE(test::spinUntil([&] { return sent.size() > before; })) << "scheme " << step.scheme;
        EXPECT_EQ(sent.last(), step.dark) << "scheme " << step.scheme;
    }
    // Resets the application palette for later tests.
    QApplication::setPalette(QPalette());
}

TEST(AppLifecycleObserver, ResumedAndPausedFireTheOthersDoNot) {
    QStringList fired;
    AppLifecycleObserver observer([&] { fired << QStringLiteral("resume"); }, [&] { fired << QStringLiteral("pause"); });
    // Of the four states, exactly two fire: one resume, followed later by one pause.
    for (const Qt::ApplicationState s : {Qt::ApplicationActive, Qt::ApplicationInactive, Qt::ApplicationHidden,
                                         Qt::ApplicationSuspended})
        observer.stateChanged(s);
    EXPECT_EQ(fired, (QStringList{QStringLiteral("resume"), QStringLiteral("pause")}));
}
