#pragma once

#include "core/utils/signal.h"
#include "features/app/app_state.h"

#include <functional>
#include <memory>

namespace nimbra {

class AbstractAnalyticsManager;
class AppLocalization;
class EventBus;
class Logger;
class Preferences;
class Scheduler;

// The application controller as a screen follows it: its state, the state's changes and
// the one request a screen makes of it.
class AppStateSource {
public:
    virtual ~AppStateSource() = default;
    virtual const AppState &state() const = 0;
    virtual Signal<AppState> &stateChanges() = 0;
    virtual void turnOffVpn() = 0;
};

// What every screen gets besides its controller, handed down by the root view (as a
// session controller is): the shared services and the application's state. Screens keep
// a copy; nothing in it is looked up later.
struct AppContext {
    std::shared_ptr<Logger> logger;
    std::shared_ptr<EventBus> bus;
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<AbstractAnalyticsManager> analytics;
    std::shared_ptr<Preferences> preferences;
    std::shared_ptr<AppLocalization> texts;
    // The root view's controller; none for a screen shown on its own (tests, pictures),
    // which then shows the default state until told otherwise.
    std::shared_ptr<AppStateSource> appState;
    // Closes the application as its close button does (the tunnel turned off first); none
    // for a screen shown on its own, which then closes its own window.
    std::function<void()> closeApp = {};
};

}  // namespace nimbra
