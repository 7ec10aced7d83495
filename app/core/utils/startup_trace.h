#pragma once

#include <QString>

namespace nimbra {

// Appends "<local ISO time>  <message>\n" to "nimbra_startup.log" in the temporary
// folder. Never fails: every error of its own is swallowed.
void startupTrace(const QString &message) noexcept;
QString startupTracePath();

}  // namespace nimbra
