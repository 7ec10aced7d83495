#pragma once

#include <QString>
#include <QStringList>

namespace nimbra {

// The feedback e-mail's files live in a folder of ours alone (0700) under the temporary
// folder, never loose in it. The mail program reads them when it likes and never says
// when it is done, so they stay until the client's next start removes them.

inline constexpr char kLogEnvironmentFileName[] = "log_environment.json";
inline constexpr char kAppLogFileName[] = "veska_logs.json";  // plain text, whatever the extension
inline constexpr char kTunnelLogFileName[] = "tunnel_logs.json";

// "<temporary folder>/nimbra-feedback-<user id>-<profile>": one per user and data folder,
// so that two profiles never remove each other's files.
QString defaultFeedbackAttachmentsFolder();

// Writes the three files into `folder`, made first (0700) when missing, and returns their
// paths (environment, app log, tunnel log). Throws nimbra::Error when the folder is a link
// or another user's, or a file cannot be written.
QStringList writeFeedbackAttachments(const QString &folder, const QByteArray &environmentJson, const QString &appLog,
                                     const QString &tunnelLog);

// Removes the folder and what an earlier run left in it. A folder that is a link or
// another user's is left alone (false); none at all is fine (true).
bool removeFeedbackAttachments(const QString &folder);

}  // namespace nimbra
