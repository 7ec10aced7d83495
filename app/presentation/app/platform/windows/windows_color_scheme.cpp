/*
 * Reads the Windows apps theme on each prefersDark() call and emits changed() whenever the theme
 * watcher reports a change.
 */
#include "presentation/app/platform/windows/windows_color_scheme.h"

namespace nimbra {

WindowsColorScheme::WindowsColorScheme(QObject *parent)
    : ColorSchemeSource(parent), watcher_([this](std::optional<bool>) { Q_EMIT changed(); }) {}

std::optional<bool> WindowsColorScheme::prefersDark() { return host::win::appsPreferDark(); }

std::unique_ptr<ColorSchemeSource> makePlatformColorScheme() { return std::make_unique<WindowsColorScheme>(); }

}  // namespace nimbra
