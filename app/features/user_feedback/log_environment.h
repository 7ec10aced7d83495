#pragma once

#include "domain/json.h"

#include <QString>

namespace nimbra {

// What a support request says about the machine and the client, sent with the feedback
// e-mail (as log_environment.json) and at the top of the exported report.
struct LogEnvironment {
    QString sessionId;  // one random UUID per process
    double timeZoneOffsetInMinutes = 0;
    QString name;
    QString email;
    QString message;
    QString deviceModel;  // the computer's name
    QString osVersion;    // the system's product name
    QString osType;       // "Windows", "Linux"
    QString appVersion;
    QString buildNumber;
};

// The members in the order above, under the keys "sessionId", "timeZoneOffsetInMinutes",
// "name", "email", "message", "deviceModel", "osVersion", "osType", "appVersion",
// "buildNumber"; the offset is a real number.
Json logEnvironmentJson(const LogEnvironment &environment);

}  // namespace nimbra
