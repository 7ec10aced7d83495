#pragma once

#include <windows.h>

#include <functional>
#include <optional>

namespace nimbra::host::win {

inline constexpr wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr wchar_t kAppsUseLightThemeValue[] = L"AppsUseLightTheme";

// The current user's "AppsUseLightTheme" DWORD, when it can be read.
std::optional<DWORD> appsUseLightTheme();

// Whether apps are to be dark (the value is 0); none when the value cannot be read.
std::optional<bool> appsPreferDark();

// Follows the apps' light/dark setting while it lives. Windows announces a change with a
// WM_SETTINGCHANGE broadcast, which only top-level windows receive: a hidden one of its
// own gets it through the creating thread's message loop, re-reads the value and calls
// `onChange` when it differs from the last one read. Create and destroy it on a thread
// that runs a message loop (the UI thread).
class AppsThemeWatcher {
public:
    using OnChange = std::function<void(std::optional<bool> dark)>;

    explicit AppsThemeWatcher(OnChange onChange);
    ~AppsThemeWatcher();
    AppsThemeWatcher(const AppsThemeWatcher &) = delete;
    AppsThemeWatcher &operator=(const AppsThemeWatcher &) = delete;

    // False only when Windows refused to create its window.
    bool watching() const { return window_ != nullptr; }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void settingsChanged();

    OnChange onChange_;
    std::optional<bool> last_;
    HWND window_ = nullptr;
};

}  // namespace nimbra::host::win
