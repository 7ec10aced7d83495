/*
 * Defines the light and dark colour sets, blends between two sets for the animated theme change,
 * and picks the start-up theme. Both sets keep the accent from the struct's initializer, so
 * entries copied from c.accent read that shared value.
 */
#include "presentation/theme/app_theme.h"

#include <algorithm>

namespace nimbra {

namespace {
// Converts an opacity fraction to the 0..255 alpha channel with rounding: 0.45 gives 114.75,
// stored as 115; 0.10 gives 25.5, stored as 26.
QColor rgba(int r, int g, int b, double alpha) { return QColor(r, g, b, qRound(alpha * 255)); }
}  // namespace

AppColors AppColors::light() {
    AppColors c;
    c.accentHover = QColor(0xFF, 0x1E, 0x12);
    c.accentPressed = QColor(0xC9, 0x03, 0x00);
    c.accentSoft = rgba(0xED, 0x04, 0x00, 0.10);
    // accent has a member initializer, so it is already set when copied here; the light set draws
    // accent text in the accent itself.
    c.accentText = c.accent;
    c.onAccent = QColor(0xFF, 0xFF, 0xFF);

    c.background = QColor(0xF6, 0xF7, 0xF9);
    c.surface = QColor(0xFF, 0xFF, 0xFF);
    c.surfaceHover = QColor(0xF0, 0xF1, 0xF4);
    c.elevated = QColor(0xFF, 0xFF, 0xFF);
    c.fieldFill = QColor(0xF1, 0xF3, 0xF6);
    c.outline = QColor(0xDD, 0xE1, 0xE7);
    c.divider = QColor(0xE8, 0xEA, 0xEE);

    c.textPrimary = QColor(0x14, 0x16, 0x1A);
    c.textSecondary = QColor(0x5C, 0x63, 0x70);
    c.textDisabled = QColor(0xA7, 0xAD, 0xB7);
    c.disabledFill = QColor(0xE3, 0xE6, 0xEB);

    c.success = QColor(0x38, 0x9B, 0x3D);
    c.warning = QColor(0xEB, 0x9A, 0x20);
    c.danger = QColor(0xC6, 0x28, 0x28);
    c.info = QColor(0x1F, 0x6F, 0xE5);

    c.scrim = rgba(0x0C, 0x0E, 0x12, 0.45);
    c.shadow = rgba(0x10, 0x18, 0x28, 0.14);
    c.focusRing = QColor(0xED, 0x04, 0x00);

    c.shimmerBase = QColor(0xE7, 0xE9, 0xED);
    c.shimmerHighlight = QColor(0xF8, 0xF9, 0xFB);

    c.gradientTop = QColor(0xFF, 0xEC, 0xE8);
    c.gradientMiddle = QColor(0xF9, 0xF4, 0xF4);
    c.gradientBottom = QColor(0xF6, 0xF7, 0xF9);
    c.gradientGlow = rgba(0xFF, 0x6A, 0x4E, 0.16);

    c.switchTrackOn = c.accent;
    c.switchTrackOff = QColor(0xC9, 0xCE, 0xD6);
    c.switchThumb = QColor(0xFF, 0xFF, 0xFF);
    c.isDark = false;
    return c;
}

AppColors AppColors::dark() {
    AppColors c;
    c.accentHover = QColor(0xFF, 0x2B, 0x1F);
    c.accentPressed = QColor(0xC4, 0x03, 0x00);
    c.accentSoft = rgba(0xED, 0x04, 0x00, 0.18);
    // Unlike the light set, the dark set gives accent text its own colour instead of copying
    // accent.
    c.accentText = QColor(0xFF, 0x4D, 0x40);
    c.onAccent = QColor(0xFF, 0xFF, 0xFF);

    c.background = QColor(0x0F, 0x11, 0x15);
    c.surface = QColor(0x1A, 0x1D, 0x23);
    c.surfaceHover = QColor(0x24, 0x28, 0x30);
    c.elevated = QColor(0x20, 0x24, 0x2B);
    c.fieldFill = QColor(0x1C, 0x1F, 0x26);
    c.outline = QColor(0x30, 0x35, 0x3F);
    c.divider = QColor(0x27, 0x2B, 0x33);

    c.textPrimary = QColor(0xF2, 0xF3, 0xF5);
    c.textSecondary = QColor(0x9A, 0xA1, 0xAD);
    c.textDisabled = QColor(0x5E, 0x64, 0x70);
    c.disabledFill = QColor(0x2A, 0x2E, 0x36);

    c.success = QColor(0x4C, 0xC2, 0x5E);
    c.warning = QColor(0xF2, 0xA6, 0x3C);
    c.danger = QColor(0xFF, 0x55, 0x4A);
    c.info = QColor(0x5A, 0xA6, 0xFF);

    c.scrim = rgba(0x00, 0x00, 0x00, 0.60);
    c.shadow = rgba(0x00, 0x00, 0x00, 0.45);
    c.focusRing = QColor(0xFF, 0x5A, 0x4E);

    c.shimmerBase = QColor(0x1F, 0x23, 0x2A);
    c.shimmerHighlight = QColor(0x2E, 0x33, 0x3C);

    c.gradientTop = QColor(0x2A, 0x0E, 0x0F);
    c.gradientMiddle = QColor(0x16, 0x11, 0x15);
    c.gradientBottom = QColor(0x0F, 0x11, 0x15);
    c.gradientGlow = rgba(0xED, 0x04, 0x00, 0.22);

    c.switchTrackOn = c.accent;
    c.switchTrackOff = QColor(0x3A, 0x3F, 0x49);
    c.switchThumb = QColor(0xFF, 0xFF, 0xFF);
    c.isDark = true;
    return c;
}

AppColors AppColors::interpolate(const AppColors &from, const AppColors &to, double t) {
    t = std::clamp(t, 0.0, 1.0);
    // The end points return a whole set unchanged, including its isDark flag; between them out
    // starts as a copy of `to`, so isDark already names the set being approached.
    if (t <= 0.0) return from;
    if (t >= 1.0) return to;
    AppColors out = to;
    for (auto member : members) {
        const QColor &a = from.*member;
        const QColor &b = to.*member;
        // Each channel moves linearly in floating point: with t = 0.5, a light scrim alpha of
        // 115/255 and a dark one of 153/255 become 134/255.
        out.*member = QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                                       float(a.greenF() + (b.greenF() - a.greenF()) * t),
                                       float(a.blueF() + (b.blueF() - a.blueF()) * t),
                                       float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
    }
    return out;
}

AppTheme AppTheme::resolve(std::optional<ThemeType> stored, bool systemIsDark) {
    // With nothing stored the dark theme is used; auto follows the system, so auto on a light
    // system gives the light set while type stays auto.
    const ThemeType type = stored.value_or(ThemeType::dark);
    const bool light = type == ThemeType::light || (type == ThemeType::auto_ && !systemIsDark);
    return AppTheme{type, light ? AppColors::light() : AppColors::dark()};
}

}  // namespace nimbra
