#pragma once

#include "core/event_bus/event_bus.h"

namespace nimbra {

// The core service finished its initialisation (also after a failed one).
struct OnVpnCoreReady final : AppEvent {};

}  // namespace nimbra
