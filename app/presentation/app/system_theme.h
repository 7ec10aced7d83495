#pragma once

namespace nimbra {

// Whether the desktop is in dark mode. Judged by the system palette's window colour as
// it was before the client set its own palette (read once, at the first call, which the
// start makes before any theme is applied); NIMBRA_SYSTEM_THEME=dark|light overrides it
// (screenshots, tests).
bool systemIsDark();

}  // namespace nimbra
