#pragma once

#include "core/event_bus/event_bus.h"

#include <QString>

namespace nimbra {

// The connection timer's text, "HH:MM:SS" with at least two digits per field.
struct OnTimerTick final : AppEvent {
    explicit OnTimerTick(QString time) : time(std::move(time)) {}
    QString time;
};

}  // namespace nimbra
