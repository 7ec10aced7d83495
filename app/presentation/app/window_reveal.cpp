/*
 * Reveals the hidden main window once, on whichever comes first: the core-ready event or the
 * fallback timer. reveal then shows and focuses the window and, when asked, maximises it.
 */
#include "presentation/app/window_reveal.h"

#include "core/event_bus/event_bus.h"
#include "features/app/app_events.h"
#include "core/utils/startup_trace.h"
#include "presentation/app/window_manager.h"

namespace nimbra {

WindowRevealer::WindowRevealer(AbstractWindowManager *window, EventBus &bus, Scheduler &scheduler, bool maximized)
    : window_(window), maximized_(maximized) {
    subscription_ = bus.on<OnVpnCoreReady>([this](const OnVpnCoreReady &) { reveal(QStringLiteral("core ready")); });
    timer_ = scheduler.singleShot(kFallback, [this] { reveal(QStringLiteral("timeout")); });
}

void WindowRevealer::reveal(const QString &reason) {
    // The flag turns the second trigger into a no-op, and cancelling the other source stops it
    // from firing later.
    if (revealed_) return;
    revealed_ = true;
    subscription_.cancel();
    timer_.cancel();
    window_->show();
    window_->focus();
    if (maximized_) window_->maximize();
    startupTrace(QStringLiteral("main: window shown (") + reason + QLatin1Char(')'));
    if (onRevealed) onRevealed(reason);
}

}  // namespace nimbra
