/*
 * Forwards to the shared SystemColorScheme, making it on first call.
 */
#include "presentation/app/system_theme.h"

#include "presentation/app/system_color_scheme.h"

namespace nimbra {

bool systemIsDark() { return SystemColorScheme::instance().isDark(); }

}  // namespace nimbra
