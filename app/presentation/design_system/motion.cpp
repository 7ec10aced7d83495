/*
 * Runs animations on a replaceable scheduler: uiScheduler returns the one installed by
 * setUiScheduler, or else a QtScheduler created on first use. Animation and Ticker read time from
 * that scheduler's clock and get frames from its periodic timers, so installing a manual scheduler
 * controls both.
 */
#include "presentation/design_system/motion.h"

namespace nimbra {

namespace {
Scheduler *installedScheduler = nullptr;
}  // namespace

Scheduler &uiScheduler() {
    if (installedScheduler) return *installedScheduler;
    // Created once, on first use, and never deleted.
    static QtScheduler *qtScheduler = new QtScheduler();
    return *qtScheduler;
}

void setUiScheduler(Scheduler *scheduler) { installedScheduler = scheduler; }

Animation::Animation(Milliseconds duration, QEasingCurve easing, QObject *parent)
    : QObject(parent), duration_(duration), easing_(std::move(easing)) {}

void Animation::animateTo(double to) {
    // Nothing happens when the target is unchanged and the value is either moving there or already
    // there.
    if (to == to_ && (isRunning() || value_ == to)) return;
    from_ = value_;
    to_ = to;
    startedMs_ = uiScheduler().clock().nowMs();
    // A duration of zero or less jumps, emits finished at once and starts no frames.
    if (duration_.count() <= 0) {
        jumpTo(to);
        Q_EMIT finished();
        return;
    }
    frames_ = uiScheduler().periodic(motion::frame, [this] { step(); });
}

void Animation::jumpTo(double value) {
    frames_.cancel();
    from_ = to_ = value_ = value;
    Q_EMIT valueChanged(value_);
}

void Animation::step() {
    // Progress comes from the elapsed clock time rather than a frame count, so late frames catch
    // up. For example, 110 ms into a 220 ms move gives t = 0.5.
    const double t = double(uiScheduler().clock().nowMs() - startedMs_) / double(duration_.count());
    if (t >= 1.0) {
        frames_.cancel();
        value_ = to_;
        Q_EMIT valueChanged(value_);
        Q_EMIT finished();
        return;
    }
    value_ = from_ + (to_ - from_) * easing_.valueForProgress(t);
    Q_EMIT valueChanged(value_);
}

Ticker::Ticker(QObject *parent) : QObject(parent) {}

void Ticker::start() {
    if (!frames_.isActive()) frames_ = uiScheduler().periodic(motion::frame, [this] { Q_EMIT tick(); });
}

void Ticker::stop() { frames_.cancel(); }

double Ticker::phase(qint64 periodMs) {
    if (periodMs <= 0) return 0;
    const qint64 now = uiScheduler().clock().nowMs();
    // Adding periodMs before the second modulo keeps the result in [0, 1) even for a negative
    // clock value.
    return double(((now % periodMs) + periodMs) % periodMs) / double(periodMs);
}

}  // namespace nimbra
