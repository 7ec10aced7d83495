#include "dark_title_bar.h"

#include <dwmapi.h>

namespace nimbra::host::win {

namespace {

// Older SDK headers lack the name; the value is the documented one.
constexpr DWORD kImmersiveDarkModeAttribute = 20;

}  // namespace

std::optional<bool> applyDarkTitleBar(HWND window) {
    const auto light = appsUseLightTheme();
    if (!light) return std::nullopt;
    const BOOL dark = *light == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kImmersiveDarkModeAttribute, &dark, sizeof dark);
    return dark == TRUE;
}

}  // namespace nimbra::host::win
