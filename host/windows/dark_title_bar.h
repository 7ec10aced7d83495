#pragma once

#include "apps_theme.h"

#include <windows.h>

#include <optional>

namespace nimbra::host::win {

// The dark title bar rule: with the value readable, sets the window's immersive dark
// mode attribute to true exactly when it is 0; with it unreadable, leaves the window
// alone. Returns what it set (none when it set nothing).
std::optional<bool> applyDarkTitleBar(HWND window);

}  // namespace nimbra::host::win
