#pragma once

namespace nimbra {

// Whether the desktop is in dark mode now, judged by the system palette's window colour.
bool systemIsDark();

}  // namespace nimbra
