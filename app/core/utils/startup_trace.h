#pragma once

#include <QString>

namespace nimbra {

// Appends "<local ISO time>  <message>\n" to "startup_trace.log" in the data folder, the
// user's own (0600, never through a symbolic link). Never fails: every error of its own
// is swallowed.
void startupTrace(const QString &message) noexcept;
QString startupTracePath();

}  // namespace nimbra
