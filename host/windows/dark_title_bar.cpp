#include "dark_title_bar.h"

#include <dwmapi.h>

namespace nimbra::host::win {

namespace {

// Older SDK headers lack the name; the value is the documented one.
constexpr DWORD kImmersiveDarkModeAttribute = 20;

}  // namespace

std::optional<DWORD> appsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightThemeValue, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

std::optional<bool> applyDarkTitleBar(HWND window) {
    const auto light = appsUseLightTheme();
    if (!light) return std::nullopt;
    const BOOL dark = *light == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, kImmersiveDarkModeAttribute, &dark, sizeof dark);
    return dark == TRUE;
}

}  // namespace nimbra::host::win
