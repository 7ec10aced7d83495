#pragma once

#include "domain/app_event.h"

#include <memory>

namespace nimbra {

struct VpnConfiguration;

// The selected server changed (or there is none). The server list fires it on a choice,
// the splash screen once the saved choice is loaded.
struct OnCurrentServerUpdated final : AppEvent {
    explicit OnCurrentServerUpdated(std::shared_ptr<const VpnConfiguration> server) : server(std::move(server)) {}
    std::shared_ptr<const VpnConfiguration> server;
};

}  // namespace nimbra
