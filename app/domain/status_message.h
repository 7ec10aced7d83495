#pragma once

#include "domain/json.h"

#include <QtGlobal>

namespace nimbra {

// One frame of the core's traffic status stream.
struct StatusMessage {
    qint64 memory = 0;
    qint64 goroutines = 0;
    qint64 connectionsIn = 0;
    qint64 connectionsOut = 0;
    bool trafficAvailable = false;
    qint64 uplink = 0;
    qint64 downlink = 0;
    qint64 uplinkTotal = 0;
    qint64 downlinkTotal = 0;

    bool operator==(const StatusMessage &) const = default;
    // Keys "memory", "goroutines", "connections_in", "connections_out",
    // "traffic_available", "uplink", "downlink", "uplink_total", "downlink_total".
    Json toJson() const;
    // Numbers are truncated to integers; throws nimbra::Error on another shape.
    static StatusMessage fromJson(const Json &json);
};

}  // namespace nimbra
