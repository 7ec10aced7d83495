#include "presentation/app/system_theme.h"

#include <QGuiApplication>
#include <QPalette>

namespace nimbra {

bool systemIsDark() { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; }

}  // namespace nimbra
