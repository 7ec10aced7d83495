/*
 * Restores and keeps the main window's geometry. restorableBounds fits saved bounds onto a display
 * listed by currentDisplays, and WindowBoundsKeeper writes the bounds to preferences once window
 * moves settle. Each move or metrics signal restarts one debounce timer. When it fires, save wraps
 * write in the keeper's lifetime guard and counts it in writing_, which isIdle reads. write
 * compares against the last maximised flag and rectangle it wrote, so unchanged values are not
 * written again.
 */
#include "presentation/app/window_bounds_keeper.h"

#include "core/async/task_utils.h"
#include "core/preferences/preferences.h"
#include "presentation/app/window_manager.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace nimbra {

namespace {
constexpr double kMinWidth = 326;
constexpr double kMinHeight = 543;
}  // namespace

std::optional<QRectF> restorableBounds(const std::optional<WindowBounds> &saved, const QList<DisplayArea> &displays) {
    if (!saved) return std::nullopt;
    for (const DisplayArea &display : displays) {
        const QRectF &area = display.workArea;
        const double ox = area.x(), oy = area.y(), aw = area.width(), ah = area.height();
        // The point test is half-open: a window whose left edge sits exactly at ox + aw belongs to
        // the display to the right, not this one.
        const bool inside = ox <= saved->x && saved->x < ox + aw && oy <= saved->y && saved->y < oy + ah;
        if (!inside) continue;
        // The upper bound is never below the minimum, so a work area narrower than 326 still
        // yields 326 rather than an inverted clamp range; a saved width of 2000 on a 1920 area
        // becomes 1920.
        const double width = std::clamp(saved->width, kMinWidth, std::max(kMinWidth, aw));
        const double height = std::clamp(saved->height, kMinHeight, std::max(kMinHeight, ah));
        // Pulls the left edge back so the window ends inside the area: x 1800 with width 400 on an
        // area from 0 to 1920 becomes 1520. A window wider than the area gets x = ox.
        const double x = std::clamp(saved->x, ox, std::max(ox, ox + aw - width));
        const double y = std::clamp(saved->y, oy, std::max(oy, oy + ah - height));
        return QRectF(x, y, width, height);
    }
    return std::nullopt;
}

QList<DisplayArea> currentDisplays() {
    QList<DisplayArea> displays;
    for (QScreen *screen : QGuiApplication::screens()) {
        QRectF area = screen->availableGeometry();
        // When a screen reports an empty available geometry, its full geometry stands in, so every
        // screen still gives a usable area.
        if (area.isEmpty()) area = screen->geometry();
        displays.append({area});
    }
    return displays;
}

WindowBoundsKeeper::WindowBoundsKeeper(AbstractWindowManager *window, std::shared_ptr<Preferences> preferences,
                                       std::shared_ptr<Scheduler> scheduler)
    : window_(window), preferences_(std::move(preferences)), scheduler_(std::move(scheduler)) {
    connections_.append(QObject::connect(window_, &AbstractWindowManager::moved, [this] { restart(); }));
    connections_.append(QObject::connect(window_, &AbstractWindowManager::metricsChanged, [this] { restart(); }));
}

WindowBoundsKeeper::~WindowBoundsKeeper() {
    lifetime_.end();
    for (const auto &c : connections_) QObject::disconnect(c);
}

void WindowBoundsKeeper::restart() {
    // Cancelling first keeps at most one save pending, so only the last of a burst of moves is
    // written.
    timer_.cancel();
    timer_ = scheduler_->singleShot(kDebounce, [this] { spawn(save()); });
}

QCoro::Task<> WindowBoundsKeeper::saveNow() {
    // The pending timer is cancelled so the write started here replaces it, and no debounced save
    // follows.
    timer_.cancel();
    auto saving = save();
    co_await endsQuietly(std::move(saving));
}

QCoro::Task<> WindowBoundsKeeper::save() {
    // The count rises before the first suspension, so isIdle reports busy for the whole write.
    ++writing_;
    auto writing = guard(lifetime_.token(), write());
    try {
        co_await std::move(writing);
    } catch (const LifetimeEnded &) {
        throw;  // the keeper is gone, and its count with it
    } catch (...) {
        --writing_;
        throw;
    }
    --writing_;
}

QCoro::Task<> WindowBoundsKeeper::write() {
    const LifetimeToken alive = lifetime_.token();
    // Full-screen geometry is not saved; neither the flag nor the bounds are written then.
    if (window_->isFullScreen()) co_return;
    const bool maximized = window_->isMaximized();
    // lastMaximized_ starts empty, so the first save always writes the flag.
    if (!lastMaximized_ || *lastMaximized_ != maximized) {
        lastMaximized_ = maximized;
        co_await guard(alive, preferences_->setWindowMaximized(maximized));
    }
    // Maximised geometry is not written, so the saved normal bounds stay those from before
    // maximising.
    if (maximized) co_return;
    const QRectF bounds = window_->bounds();
    if (lastSaved_ && *lastSaved_ == bounds) co_return;
    lastSaved_ = bounds;
    co_await preferences_->setWindowBounds(bounds.x(), bounds.y(), bounds.width(), bounds.height());
}

}  // namespace nimbra
