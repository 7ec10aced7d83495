#pragma once

#include "core/preferences/routing_settings.h"
#include "domain/app_event.h"

namespace nimbra {

// The tunnel mode was stored outside the settings (the home screen switches to the system
// proxy when the TUN mode lacks rights); the application state follows it.
struct TunnelModeChanged final : AppEvent {
    explicit TunnelModeChanged(TunnelMode mode) : mode(mode) {}
    TunnelMode mode;
};

}  // namespace nimbra
