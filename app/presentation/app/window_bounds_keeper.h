#pragma once

#include "core/async/lifetime.h"
#include "core/async/scheduler.h"
#include "core/preferences/window_bounds.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QRectF>

#include <memory>
#include <optional>

namespace nimbra {

class AbstractWindowManager;
class Preferences;

// A display's work area in logical pixels.
struct DisplayArea {
    QRectF workArea;
};

// Where a saved window may open again: on the first display whose work area holds the
// saved top-left point, its size clamped to [326x543, work area] and its position pulled
// back inside; none when no display holds the point.
std::optional<QRectF> restorableBounds(const std::optional<WindowBounds> &saved, const QList<DisplayArea> &displays);

// The work areas of the attached screens.
QList<DisplayArea> currentDisplays();

// Saves the window's bounds 400 ms after the last move or metrics change: the maximised
// flag when it changed, and the normal bounds when they changed and the window is neither
// maximised nor full screen.
class WindowBoundsKeeper {
public:
    static constexpr Milliseconds kDebounce{400};

    WindowBoundsKeeper(AbstractWindowManager *window, std::shared_ptr<Preferences> preferences,
                       std::shared_ptr<Scheduler> scheduler);
    ~WindowBoundsKeeper();

    // Cancels a pending save and saves now (before closing).
    QCoro::Task<> saveNow();
    bool isPending() const { return timer_.isActive(); }
    // No save is waiting or being written.
    bool isIdle() const { return !timer_.isActive() && writing_ == 0; }

private:
    void restart();
    QCoro::Task<> save();
    QCoro::Task<> write();

    AbstractWindowManager *window_;
    std::shared_ptr<Preferences> preferences_;
    std::shared_ptr<Scheduler> scheduler_;
    TimerHandle timer_;
    std::optional<QRectF> lastSaved_;
    std::optional<bool> lastMaximized_;
    int writing_ = 0;
    Lifetime lifetime_;
    QList<QMetaObject::Connection> connections_;
};

}  // namespace nimbra
