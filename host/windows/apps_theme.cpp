#include "apps_theme.h"

namespace nimbra::host::win {

namespace {

constexpr wchar_t kWatcherClass[] = L"NimbraAppsThemeWatcher";

// The module this code is linked into (the application's DLL or a program): the
// window class belongs to it.
HINSTANCE thisModule() {
    static const char anchor = 0;
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&anchor), &module);
    return module;
}

}  // namespace

std::optional<DWORD> appsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightThemeValue, RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

std::optional<bool> appsPreferDark() {
    const std::optional<DWORD> light = appsUseLightTheme();
    if (!light) return std::nullopt;
    return *light == 0;
}

AppsThemeWatcher::AppsThemeWatcher(OnChange onChange) : onChange_(std::move(onChange)), last_(appsPreferDark()) {
    const HINSTANCE module = thisModule();
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kWatcherClass;
    // A second watcher finds the class already registered, which is fine.
    RegisterClassExW(&windowClass);
    // Top-level and never shown: a message-only window would get no broadcasts.
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kWatcherClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, module,
                              this);
}

AppsThemeWatcher::~AppsThemeWatcher() {
    if (window_) DestroyWindow(window_);
}

LRESULT CALLBACK AppsThemeWatcher::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_SETTINGCHANGE) {
        if (auto *self = reinterpret_cast<AppsThemeWatcher *>(GetWindowLongPtrW(window, GWLP_USERDATA)))
            self->settingsChanged();
    } else if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void AppsThemeWatcher::settingsChanged() {
    // The colour change comes named "ImmersiveColorSet", among many other settings
    // changes: reading the value again is cheap, and only a new value is reported.
    const std::optional<bool> dark = appsPreferDark();
    if (dark == last_) return;
    last_ = dark;
    if (onChange_) onChange_(dark);
}

}  // namespace nimbra::host::win
