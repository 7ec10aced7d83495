#pragma once

#include "presentation/app/color_scheme_source.h"
#include "windows/apps_theme.h"

namespace nimbra {

// Windows' "AppsUseLightTheme" (0 prefers dark), read when asked; the settings-change
// broadcasts that Windows sends when it changes tell when to ask again.
class WindowsColorScheme final : public ColorSchemeSource {
public:
    explicit WindowsColorScheme(QObject *parent = nullptr);

    std::optional<bool> prefersDark() override;

private:
    host::win::AppsThemeWatcher watcher_;
};

}  // namespace nimbra
