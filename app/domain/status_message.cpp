/*
 * Writes and strictly reads the core's traffic status frames. fromJson requires an object with
 * every numeric member and a boolean traffic_available. It throws nimbra::Error with code
 * jsonDecode on the first member that is missing or mistyped.
 */
#include "domain/status_message.h"

#include "domain/error.h"

#include <cmath>

namespace nimbra {

namespace {

qint64 integer(const Json &json, const char *key) {
    const auto it = json.find(key);
    // A boolean or a numeric string is rejected the same way as a missing key.
    if (it == json.end() || !it->is_number()) {
        throw Error(QStringLiteral("Status message without a number \"%1\"").arg(QLatin1String(key)), ErrorCode::jsonDecode);
    }
    // Floats are truncated toward zero, so 12.9 becomes 12 and -3.7 becomes -3; integers are read
    // directly.
    return it->is_number_float() ? static_cast<qint64>(std::trunc(it->get<double>())) : it->get<qint64>();
}

}  // namespace

Json StatusMessage::toJson() const {
    return Json{{"memory", memory},           {"goroutines", goroutines}, {"connections_in", connectionsIn},
                {"connections_out", connectionsOut}, {"traffic_available", trafficAvailable}, {"uplink", uplink},
                {"downlink", downlink},       {"uplink_total", uplinkTotal}, {"downlink_total", downlinkTotal}};
}

StatusMessage StatusMessage::fromJson(const Json &json) {
    if (!json.is_object()) throw Error(QStringLiteral("Status message is not an object"), ErrorCode::jsonDecode);
    StatusMessage message;
    message.memory = integer(json, "memory");
    message.goroutines = integer(json, "goroutines");
    message.connectionsIn = integer(json, "connections_in");
    message.connectionsOut = integer(json, "connections_out");
    const auto traffic = json.find("traffic_available");
    // Checked inline because it is the only boolean member; a number here, such as 1, is rejected.
    if (traffic == json.end() || !traffic->is_boolean()) {
        throw Error(QStringLiteral("Status message without \"traffic_available\""), ErrorCode::jsonDecode);
    }
    message.trafficAvailable = traffic->get<bool>();
    message.uplink = integer(json, "uplink");
    message.downlink = integer(json, "downlink");
    message.uplinkTotal = integer(json, "uplink_total");
    message.downlinkTotal = integer(json, "downlink_total");
    return message;
}

}  // namespace nimbra
