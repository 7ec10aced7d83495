#pragma once

#include "core/preferences/display_settings.h"

#include <QColor>

#include <array>
#include <optional>

namespace nimbra {

// One colour set of the client; the light and the dark set share the accent.
struct AppColors {
    // Brand accent and its interaction tones.
    QColor accent{0xED, 0x04, 0x00};
    QColor accentHover;
    QColor accentPressed;
    QColor accentSoft;  // tinted fills behind accent content (selected rows, chips)
    QColor accentText;  // the accent for text and thin icons on the background, kept legible
    QColor onAccent;    // text and icons drawn on the accent

    // Layers, from the window background up to floating surfaces.
    QColor background;
    QColor surface;       // cards, rows, the drawer
    QColor surfaceHover;  // hover and pressed fill of interactive surfaces
    QColor elevated;      // sheets, dialogs, toasts
    QColor fieldFill;     // text fields
    QColor outline;       // field borders, card edges
    QColor divider;

    // Text and icons.
    QColor textPrimary;
    QColor textSecondary;
    QColor textDisabled;
    QColor disabledFill;  // greyed buttons

    // States; the delay levels good, medium and bad use success, warning and danger.
    QColor success;
    QColor warning;
    QColor danger;
    QColor info;

    QColor scrim;   // behind sheets, dialogs and the drawer
    QColor shadow;  // soft shadows under floating surfaces
    QColor focusRing;

    QColor shimmerBase;
    QColor shimmerHighlight;

    // Stops of the illustrated backgrounds, top to bottom, and their glow.
    QColor gradientTop;
    QColor gradientMiddle;
    QColor gradientBottom;
    QColor gradientGlow;

    QColor switchTrackOn;
    QColor switchTrackOff;
    QColor switchThumb;

    // Which set this is (during a theme change: the set being approached); pictures
    // that differ between the themes follow it.
    bool isDark = false;

    static AppColors light();
    static AppColors dark();
    // The set a fraction t (0..1) of the way from `from` to `to`, channel by channel;
    // the theme change animates through these.
    static AppColors interpolate(const AppColors &from, const AppColors &to, double t);
    bool operator==(const AppColors &) const = default;

    // Every colour member, for code that treats the set as a whole.
    static constexpr std::array members{
        &AppColors::accent,         &AppColors::accentHover,    &AppColors::accentPressed,
        &AppColors::accentSoft,     &AppColors::accentText,     &AppColors::onAccent,       &AppColors::background,
        &AppColors::surface,        &AppColors::surfaceHover,   &AppColors::elevated,
        &AppColors::fieldFill,      &AppColors::outline,        &AppColors::divider,
        &AppColors::textPrimary,    &AppColors::textSecondary,  &AppColors::textDisabled,
        &AppColors::disabledFill,   &AppColors::success,        &AppColors::warning,
        &AppColors::danger,         &AppColors::info,           &AppColors::scrim,
        &AppColors::shadow,         &AppColors::focusRing,      &AppColors::shimmerBase,
        &AppColors::shimmerHighlight, &AppColors::gradientTop,  &AppColors::gradientMiddle,
        &AppColors::gradientBottom, &AppColors::gradientGlow,   &AppColors::switchTrackOn,
        &AppColors::switchTrackOff, &AppColors::switchThumb,
    };
};

// The theme in use: the stored type and the colour set it stands for now.
struct AppTheme {
    ThemeType type = ThemeType::dark;
    AppColors colors = AppColors::dark();
    bool operator==(const AppTheme &) const = default;

    bool isDark() const { return colors.isDark; }

    // The start-up theme: the stored type, dark when none; the light set for `light`,
    // or for `auto` while the system is light; the dark set otherwise.
    static AppTheme resolve(std::optional<ThemeType> stored, bool systemIsDark);
};

}  // namespace nimbra
