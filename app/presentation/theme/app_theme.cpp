#include "presentation/theme/app_theme.h"

namespace nimbra {

AppColors AppColors::light() {
    AppColors colors;
    colors.background = QColor(0xF6, 0xF7, 0xF9);
    colors.surface = QColor(0xFF, 0xFF, 0xFF);
    colors.textPrimary = QColor(0x14, 0x16, 0x1A);
    colors.textSecondary = QColor(0x5C, 0x63, 0x70);
    return colors;
}

AppColors AppColors::dark() {
    AppColors colors;
    colors.background = QColor(0x0F, 0x11, 0x15);
    colors.surface = QColor(0x1A, 0x1D, 0x23);
    colors.textPrimary = QColor(0xF2, 0xF3, 0xF5);
    colors.textSecondary = QColor(0x9A, 0xA1, 0xAD);
    return colors;
}

AppTheme AppTheme::resolve(std::optional<ThemeType> stored, bool systemIsDark) {
    const ThemeType type = stored.value_or(ThemeType::dark);
    const bool light = type == ThemeType::light || (type == ThemeType::auto_ && !systemIsDark);
    return AppTheme{type, light ? AppColors::light() : AppColors::dark()};
}

}  // namespace nimbra
