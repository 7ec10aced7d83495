#include "presentation/app/system_theme.h"

#include <QGuiApplication>
#include <QPalette>

namespace nimbra {

bool systemIsDark() {
    const QByteArray forced = qgetenv("NIMBRA_SYSTEM_THEME");
    if (forced == "dark") return true;
    if (forced == "light") return false;
    static const bool dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    return dark;
}

}  // namespace nimbra
