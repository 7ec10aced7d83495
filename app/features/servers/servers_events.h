#pragma once

#include "core/event_bus/event_bus.h"
#include "domain/connection_status.h"
#include "domain/ping_result.h"

#include <QMap>
#include <QString>

namespace nimbra {

// The events of the server list.

struct OnServersUpdated final : AppEvent {};

// Delay results by server tag.
struct OnServersPingUpdated final : AppEvent {
    explicit OnServersPingUpdated(QMap<QString, PingResult> pings) : pings(std::move(pings)) {}
    QMap<QString, PingResult> pings;
};

// A server switch restarted the tunnel; carries the connection status at that moment.
struct UpdateUserInfoOnServerSelection final : AppEvent {
    explicit UpdateUserInfoOnServerSelection(ConnectionStatus status) : status(status) {}
    ConnectionStatus status;
};

struct OnSubscriptionDataRefreshed final : AppEvent {};

}  // namespace nimbra
