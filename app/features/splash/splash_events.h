#pragma once

#include "core/event_bus/event_bus.h"

#include <memory>

namespace nimbra {

struct MainAppConfig;

// The splash screen loaded the account status and the built-in main configuration.
struct OnAppConfigLoad final : AppEvent {
    OnAppConfigLoad(bool subscriptionActive, std::shared_ptr<const MainAppConfig> config)
        : subscriptionActive(subscriptionActive), config(std::move(config)) {}
    bool subscriptionActive;
    std::shared_ptr<const MainAppConfig> config;
};

}  // namespace nimbra
