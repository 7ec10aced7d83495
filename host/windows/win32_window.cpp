/*
 * Wraps one top-level Win32 window of a shared class. Create registers the class if needed, sizes
 * the window for the monitor's DPI and passes the object through CreateWindowExW, so that WndProc
 * binds the handle to it at WM_NCCREATE. From then until WM_NCDESTROY, every message goes to the
 * virtual MessageHandler. A module-wide count of live windows lets Destroy and a failed Create
 * unregister the class once none remain, and one child window can be set to follow the client
 * area.
 */
#include "win32_window.h"

#include "dark_title_bar.h"
#include "resources/resource.h"

#include <shellscalingapi.h>

namespace nimbra::host::win {

namespace {

constexpr wchar_t kWindowClassName[] = L"NIMBRA_VPN_WINDOW";
constexpr int kBaseDpi = 96;

// The class is registered with the first window and unregistered once none is left.
// Windows live on the one UI thread, so plain counters do.
int liveWindows = 0;
bool classRegistered = false;

// Truncates toward zero: a height of 685 at scale 1.25 gives 856.
int Scale(int source, double scale) { return static_cast<int>(source * scale); }

// Per-monitor DPI awareness (version 1) scales the client area only unless the window
// asks for its frame too. The call exists from Windows 10 1607 on, hence the look-up.
void EnableFullDpiSupportIfAvailable(HWND window) {
    HMODULE user32 = GetModuleHandleW(L"User32.dll");
    if (!user32) return;
    using EnableNonClientDpiScalingFn = BOOL(WINAPI *)(HWND);
    auto enable = reinterpret_cast<EnableNonClientDpiScalingFn>(
        reinterpret_cast<void *>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable) enable(window);
}

void ReleaseClassIfUnused() {
    // UnregisterClassW fails while any window of the class exists. The flag is cleared only on
    // success, so a later Create registers the class again instead of twice.
    if (liveWindows != 0 || !classRegistered) return;
    if (UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr))) classRegistered = false;
}

}  // namespace

const wchar_t *Win32Window::ClassName() { return kWindowClassName; }

Win32Window::Win32Window() = default;

Win32Window::~Win32Window() { Destroy(); }

bool Win32Window::Create(const std::wstring &title, const Point &origin, const Size &size) {
    // Any window this object already holds is destroyed first, so one object has at most one
    // window.
    Destroy();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!classRegistered) {
        WNDCLASSW windowClass{};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = Win32Window::WndProc;
        windowClass.hInstance = instance;
        windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_APP_ICON));
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = kWindowClassName;
        if (!RegisterClassW(&windowClass)) return false;
        classRegistered = true;
    }

    const POINT target{origin.x, origin.y};
    HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    UINT dpiX = kBaseDpi;
    UINT dpiY = kBaseDpi;
    // Only the horizontal DPI is used. A failed lookup or a zero result falls back to 96, which is
    // scale 1.0, and 120 DPI gives 1.25.
    if (!monitor || FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) || dpiX == 0) dpiX = kBaseDpi;
    const double scale = static_cast<double>(dpiX) / kBaseDpi;

    // Origin and size are in 96-DPI units: 10,10 with 932x685 at scale 1.25 become 12,12 and
    // 1165x856. Passing this lets WndProc bind the object.
    HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, Scale(origin.x, scale),
                                  Scale(origin.y, scale), Scale(size.width, scale), Scale(size.height, scale),
                                  nullptr, nullptr, instance, this);
    if (!window) {
        // A class left without windows must not stay registered.
        const DWORD error = GetLastError();
        ReleaseClassIfUnused();
        // The saved error is restored after the unregister attempt, so the caller still reads why
        // creation failed.
        SetLastError(error);
        return false;
    }
    UpdateTheme();
    // OnCreate runs only after the handle is bound and the title bar is themed, and its result
    // becomes Create's result.
    return OnCreate();
}

bool Win32Window::Show() { return ShowWindow(window_, SW_SHOWNORMAL); }

void Win32Window::Destroy() {
    // WM_DESTROY forgets the handle and releases the content; the class can only be
    // unregistered once the window is really gone, which is after DestroyWindow returns.
    if (window_) DestroyWindow(window_);
    ReleaseClassIfUnused();
}

void Win32Window::SetChildContent(HWND content) {
    child_ = content;
    // The content is reparented, fitted to the whole client area and given focus. WM_SIZE and
    // WM_ACTIVATE keep it that way afterwards.
    SetParent(content, window_);
    const RECT frame = GetClientArea();
    MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    SetFocus(child_);
}

void Win32Window::SetQuitOnClose(bool quitOnClose) { quitOnClose_ = quitOnClose; }

RECT Win32Window::GetClientArea() const {
    RECT frame{};
    GetClientRect(window_, &frame);
    return frame;
}

LRESULT CALLBACK Win32Window::WndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    if (message == WM_NCCREATE) {
        auto *create = reinterpret_cast<CREATESTRUCTW *>(lparam);
        auto *self = static_cast<Win32Window *>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // The handle is stored here, not after CreateWindowExW returns, because WM_CREATE and the
        // OnCreate work depend on it during the call. Messages before WM_NCCREATE find no object
        // and go to DefWindowProcW.
        self->window_ = window;
        // counted_ makes the decrement in WM_DESTROY happen once per window.
        self->counted_ = true;
        ++liveWindows;
        EnableFullDpiSupportIfAvailable(window);
    } else if (Win32Window *self = GetThisFromHandle(window)) {
        if (message == WM_NCDESTROY) {
            // The last message: nothing may reach the object through this window after it.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            return DefWindowProcW(window, message, wparam, lparam);
        }
        return self->MessageHandler(window, message, wparam, lparam);
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

Win32Window *Win32Window::GetThisFromHandle(HWND window) noexcept {
    return reinterpret_cast<Win32Window *>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT Win32Window::MessageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    switch (message) {
        case WM_DESTROY:
            // The handle is forgotten before OnDestroy, so later Destroy and GetClientArea calls
            // act on no window. With quitOnClose_ set, the thread's message loop ends with exit
            // code 0.
            window_ = nullptr;
            OnDestroy();
            child_ = nullptr;
            if (counted_) {
                counted_ = false;
                --liveWindows;
            }
            if (quitOnClose_) PostQuitMessage(0);
            return 0;

        case WM_SIZE:
            if (child_) {
                const RECT frame = GetClientArea();
                MoveWindow(child_, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
            }
            return 0;

        case WM_ACTIVATE:
            if (child_) SetFocus(child_);
            return 0;

        case WM_DPICHANGED: {
            const auto *suggested = reinterpret_cast<const RECT *>(lparam);
            // Windows suggests a rectangle scaled for the new monitor. Applying it resizes the
            // window, and the resulting WM_SIZE refits the child.
            SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }

        case WM_DWMCOLORIZATIONCOLORCHANGED:
            // Reapplies the dark title bar rule when colour settings change. darkTitleBar_ keeps
            // what was set, none when the value could not be read.
            UpdateTheme();
            return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool Win32Window::OnCreate() { return true; }

void Win32Window::OnDestroy() {}

void Win32Window::UpdateTheme() { darkTitleBar_ = applyDarkTitleBar(window_); }

}  // namespace nimbra::host::win
