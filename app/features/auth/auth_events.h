#pragma once

#include "core/event_bus/event_bus.h"

#include <QString>

namespace nimbra {

// The account check's result after an access code was accepted.
struct OnSubscriptionStatusChanged final : AppEvent {
    explicit OnSubscriptionStatusChanged(bool active) : active(active) {}
    bool active;
};

struct OnAuthCodeReceived final : AppEvent {
    explicit OnAuthCodeReceived(QString code) : code(std::move(code)) {}
    QString code;
};

}  // namespace nimbra
