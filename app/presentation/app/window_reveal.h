#pragma once

#include "core/async/scheduler.h"
#include "core/utils/subscription.h"

#include <QString>

#include <functional>
#include <memory>

namespace nimbra {

class AbstractWindowManager;
class EventBus;

// Shows the hidden main window once: when the core reports ready, or after 30 seconds,
// whichever comes first. Maximises it when the saved flag says so.
class WindowRevealer {
public:
    static constexpr Milliseconds kFallback{30000};

    WindowRevealer(AbstractWindowManager *window, EventBus &bus, Scheduler &scheduler, bool maximized);

    bool revealed() const { return revealed_; }
    // Called after the reveal with its reason ("core ready" or "timeout").
    std::function<void(const QString &reason)> onRevealed;

private:
    void reveal(const QString &reason);

    AbstractWindowManager *window_;
    bool maximized_;
    bool revealed_ = false;
    Subscription subscription_;
    TimerHandle timer_;
};

}  // namespace nimbra
