#pragma once

#include "core/preferences/display_settings.h"

#include <QColor>

#include <optional>

namespace nimbra {

// One colour set of the client; the light and the dark set share the accent.
struct AppColors {
    QColor accent{0xED, 0x04, 0x00};
    QColor background;
    QColor surface;
    QColor textPrimary;
    QColor textSecondary;

    static AppColors light();
    static AppColors dark();
    bool operator==(const AppColors &) const = default;
};

// The theme in use: the stored type and the colour set it stands for now.
struct AppTheme {
    ThemeType type = ThemeType::dark;
    AppColors colors = AppColors::dark();
    bool operator==(const AppTheme &) const = default;

    // The start-up theme: the stored type, dark when none; the light set for `light`,
    // or for `auto` while the system is light; the dark set otherwise.
    static AppTheme resolve(std::optional<ThemeType> stored, bool systemIsDark);
};

}  // namespace nimbra
