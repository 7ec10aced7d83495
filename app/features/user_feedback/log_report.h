#pragma once

#include "features/user_feedback/log_environment.h"

#include <QDateTime>
#include <QString>

namespace nimbra {

// The six log sources of an export, each already masked, or the note standing in for one
// that could not be collected.
struct LogSections {
    QString appLog;      // the client's log history
    QString tunnelLog;   // the core's live log, over its command channel
    QString nativeLog;   // the host's own log
    QString stderrLog;   // the core's stderr.log
    QString singboxLog;  // the core's singbox.log
    QString systemLog;   // the system's log tail
};

// The local time in ISO 8601 with every ":" made "-", fit for a file name.
QString reportTimeStamp(const QDateTime &time);

// The report: "=== Device Info ===" with the model, system, version, session and time
// stamp, then one "=== ... ===" section per source in the order of LogSections.
QString logReportText(const LogEnvironment &environment, const QString &timeStamp, const LogSections &sections);

}  // namespace nimbra
