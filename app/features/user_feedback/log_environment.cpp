/*
 * Serializes a LogEnvironment into a JSON object, converting each text field to UTF-8.
 */
#include "features/user_feedback/log_environment.h"

namespace nimbra {

Json logEnvironmentJson(const LogEnvironment &environment) {
    Json json = Json::object();
    json["sessionId"] = toUtf8(environment.sessionId);
    // Stored as a number rather than as text, so a reader gets, for example, 180 and not "180".
    json["timeZoneOffsetInMinutes"] = environment.timeZoneOffsetInMinutes;
    json["name"] = toUtf8(environment.name);
    json["email"] = toUtf8(environment.email);
    json["message"] = toUtf8(environment.message);
    json["deviceModel"] = toUtf8(environment.deviceModel);
    json["osVersion"] = toUtf8(environment.osVersion);
    json["osType"] = toUtf8(environment.osType);
    json["appVersion"] = toUtf8(environment.appVersion);
    json["buildNumber"] = toUtf8(environment.buildNumber);
    return json;
}

}  // namespace nimbra
