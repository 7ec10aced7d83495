#pragma once

#include "core/async/scheduler.h"

#include <QEasingCurve>
#include <QObject>

namespace nimbra {

// The scheduler every design-system animation and timeout runs on: Qt timers in the
// client, a ManualScheduler in tests and in the screenshot runner (setUiScheduler).
Scheduler &uiScheduler();
void setUiScheduler(Scheduler *scheduler);  // nullptr goes back to Qt timers

namespace motion {
constexpr Milliseconds frame{16};
constexpr Milliseconds fast{150};     // picture cross-fades, hover
constexpr Milliseconds normal{220};   // switches, toasts, dialogs
constexpr Milliseconds slide{280};    // sheets and the drawer
}  // namespace motion

// A value moving from one number to another over a fixed time on uiScheduler():
// valueChanged on every frame, finished once it arrives.
class Animation final : public QObject {
    Q_OBJECT
public:
    explicit Animation(Milliseconds duration, QEasingCurve easing = QEasingCurve::OutCubic,
                       QObject *parent = nullptr);

    double value() const { return value_; }
    double target() const { return to_; }
    bool isRunning() const { return frames_.isActive(); }

    // Moves from the current value to `to`; a running move is redirected from where it is.
    void animateTo(double to);
    // Sets the value at once, stopping any move.
    void jumpTo(double value);

Q_SIGNALS:
    void valueChanged(double value);
    void finished();

private:
    void step();

    Milliseconds duration_;
    QEasingCurve easing_;
    double from_ = 0;
    double to_ = 0;
    double value_ = 0;
    qint64 startedMs_ = 0;
    TimerHandle frames_;
};

// Frames for endless animations (spinners, shimmer, the busy connect button) while
// running. phase() is derived from the clock, so every spinner and shimmer on screen
// moves in step and a paused ticker resumes in place.
class Ticker final : public QObject {
    Q_OBJECT
public:
    explicit Ticker(QObject *parent = nullptr);
    void start();
    void stop();
    bool isRunning() const { return frames_.isActive(); }
    // Where in a cycle of `periodMs` the clock is now, 0 <= phase < 1.
    static double phase(qint64 periodMs);

Q_SIGNALS:
    void tick();

private:
    TimerHandle frames_;
};

}  // namespace nimbra
