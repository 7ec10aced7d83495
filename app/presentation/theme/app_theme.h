#pragma once

#include <QColor>

namespace nimbra {

enum class ThemeType;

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

}  // namespace nimbra
