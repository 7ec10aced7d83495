/*
 * Formats the exported log report. A device header is built from the LogEnvironment and the time
 * stamp, and the six already masked LogSections follow, each under its own heading and separated
 * by blank lines.
 */
#include "features/user_feedback/log_report.h"

#include "core/logger/logger.h"

namespace nimbra {

QString reportTimeStamp(const QDateTime &time) {
    // Colons are replaced so that the stamp can be part of a file name; for example, a time of
    // 14:05:09 becomes 14-05-09.
    return isoLocalTime(time, 0).replace(QLatin1Char(':'), QLatin1Char('-'));
}

QString logReportText(const LogEnvironment &environment, const QString &timeStamp, const LogSections &sections) {
    // Sections are joined in the fixed order of LogSections, and an empty section still gets its
    // heading.
    return QStringLiteral("=== Device Info ===\nModel: ") + environment.deviceModel + QStringLiteral("\nOS: ") +
           environment.osType + QLatin1Char(' ') + environment.osVersion + QStringLiteral("\nApp: ") +
           environment.appVersion + QStringLiteral(" (") + environment.buildNumber + QStringLiteral(")\nSession: ") +
           environment.sessionId + QStringLiteral("\nTime: ") + timeStamp +
           QStringLiteral("\n\n=== Veska Logs ===\n") + sections.appLog +
           QStringLiteral("\n\n=== Tunnel Logs (live socket) ===\n") + sections.tunnelLog +
           QStringLiteral("\n\n=== Native Logs (android_native.log) ===\n") + sections.nativeLog +
           QStringLiteral("\n\n=== Tunnel Stderr (stderr.log) ===\n") + sections.stderrLog +
           QStringLiteral("\n\n=== Singbox File Logs (singbox.log) ===\n") + sections.singboxLog +
           QStringLiteral("\n\n=== Logcat (warn+, tail) ===\n") + sections.systemLog + QLatin1Char('\n');
}

}  // namespace nimbra
