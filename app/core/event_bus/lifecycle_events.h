#pragma once

#include "core/event_bus/event_bus.h"

namespace nimbra {

// The application's life cycle; listeners of LifecycleEvent get both subclasses.
struct LifecycleEvent : AppEvent {};
struct OnResumeLifecycleEvent final : LifecycleEvent {};
struct OnPauseLifecycleEvent final : LifecycleEvent {};

}  // namespace nimbra
