/*
 * Checks how AppTheme::resolve turns an optional stored theme type and the system's dark setting
 * into a theme type and one of the two colour sets.
 */
#include "presentation/theme/app_theme.h"

#include <gtest/gtest.h>

using namespace nimbra;

TEST(AppTheme, InitialThemeFollowsTheStoredTypeAndTheSystem) {
    struct Case {
        std::optional<ThemeType> stored;
        bool systemDark;
        ThemeType type;
        bool lightColors;
    };
    // Only auto_ consults systemDark: {auto_, true} yields the dark set, {auto_, false} the light
    // one, while an explicit or unset type ignores it.
    const Case cases[] = {
        {std::nullopt, false, ThemeType::dark, false},  // unset: dark, whatever the system
        {ThemeType::light, true, ThemeType::light, true},
        {ThemeType::dark, false, ThemeType::dark, false},
        {ThemeType::auto_, true, ThemeType::auto_, false},
        {ThemeType::auto_, false, ThemeType::auto_, true},
    };
    for (const auto &c : cases) {
        const AppTheme theme = AppTheme::resolve(c.stored, c.systemDark);
        EXPECT_EQ(theme.type, c.type);
        EXPECT_EQ(theme.colors, c.lightColors ? AppColors::light() : AppColors::dark());
        EXPECT_EQ(theme.colors.accent, QColor::fromRgba(0xFFED0400)) << "both sets share the accent";
    }
}
