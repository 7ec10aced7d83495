#pragma once

#include "core/event_bus/event_bus.h"

namespace nimbra {

// The rule-set update rewrote the geosite index.
struct GeoSiteIndexUpdated final : AppEvent {};

}  // namespace nimbra
