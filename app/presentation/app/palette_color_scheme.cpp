#include "presentation/app/palette_color_scheme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace nimbra {

PaletteColorScheme::PaletteColorScheme(QObject *parent) : ColorSchemeSource(parent) {
    if (qGuiApp) qGuiApp->installEventFilter(this);
    prefersDark();
}

std::optional<bool> PaletteColorScheme::prefersDark() {
    if (!qGuiApp) return std::nullopt;
    const QPalette palette = QGuiApplication::palette();
    for (const auto role : {QPalette::Window, QPalette::Base, QPalette::AlternateBase, QPalette::Button}) {
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            if (!palette.isBrushSet(group, role)) return judged_ = palette.color(group, role).lightness() < 128;
        }
    }
    // Every background is the client's own: the platform's last known judgement stands.
    return judged_;
}

bool PaletteColorScheme::eventFilter(QObject *watched, QEvent *event) {
    // A platform theme change reaches every window; the palette notice, the application.
    const bool notice = event->type() == QEvent::ThemeChange ||
                        (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange);
    if (notice) {
        const std::optional<bool> before = judged_;
        if (prefersDark() != before) Q_EMIT changed();
    }
    return ColorSchemeSource::eventFilter(watched, event);
}

}  // namespace nimbra
