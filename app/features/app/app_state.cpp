/*
 * Resolves a theme type to its colour set and builds the start-up state from a theme.
 */
#include "features/app/app_state.h"

namespace nimbra {

ColorSet getThemeColors(ThemeType type, bool systemIsDark) {
    switch (type) {
    case ThemeType::light: return ColorSet::light;
    case ThemeType::dark: return ColorSet::dark;
    case ThemeType::auto_: return systemIsDark ? ColorSet::dark : ColorSet::light;
    }
    // Values outside the three enumerators fall back to dark.
    return ColorSet::dark;
}

AppState AppState::initial(ThemeSelection theme) {
    AppState state;
    state.theme = theme;
    return state;
}

}  // namespace nimbra
