#pragma once

namespace nimbra {

// Whether the desktop is in dark mode now, as the client's SystemColorScheme reads it
// (NIMBRA_SYSTEM_THEME=dark|light overrides it for screenshots and tests).
bool systemIsDark();

}  // namespace nimbra
