/*
 * Drives a native Win32 window given as an integer handle, subclassing it so its messages pass
 * through handleMessage. While closing is prevented, WM_CLOSE becomes closeRequested. Moves, size,
 * DPI and display changes become moved and metricsChanged, and the stored minimum size is
 * enforced. The other methods map show, hide, focus, bounds and centring to Win32 calls,
 * converting logical sizes with the window's DPI scale. destroy() sets destroying_ and posts
 * WM_CLOSE, so that close reaches the host; inCloseRequest_ handles destroy() being called from
 * within closeRequested itself.
 */
#include "presentation/app/platform/windows/host_window_manager.h"

#include <windows.h>

#include <commctrl.h>

#include <cmath>

namespace nimbra {

namespace {

constexpr UINT_PTR kSubclassId = 0x4e494d42;  // "NIMB"

HWND hwndOf(std::uintptr_t window) { return reinterpret_cast<HWND>(window); }

LRESULT CALLBACK subclassProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                              DWORD_PTR data) {
    // `data` is the `this` pointer the constructor registered with SetWindowSubclass.
    auto *manager = reinterpret_cast<HostWindowManager *>(data);
    // WM_NCDESTROY is the last message a window receives; the subclass is removed here so nothing
    // can reach the manager's pointer afterwards.
    if (message == WM_NCDESTROY) {
        RemoveWindowSubclass(window, subclassProc, id);
        return DefSubclassProc(window, message, wparam, lparam);
    }
    std::intptr_t result = 0;
    // When handleMessage claims the message, its result is returned and the default processing is
    // skipped.
    if (manager && manager->handleMessage(message, wparam, lparam, &result)) return result;
    // The manager may be gone after this: the host destroys the view (and the manager with
    // it) while handling WM_DESTROY.
    return DefSubclassProc(window, message, wparam, lparam);
}

// The outer window size for a client size at a DPI, with the window's own styles.
SIZE windowSizeFor(HWND window, int clientWidth, int clientHeight) {
    RECT rect{0, 0, clientWidth, clientHeight};
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    // The menu flag is FALSE, so the window is treated as having no menu bar.
    AdjustWindowRectEx(&rect, style, FALSE, exStyle);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace

HostWindowManager::HostWindowManager(std::uintptr_t window, QObject *parent)
    : AbstractWindowManager(parent), window_(window) {
    // subclassed_ records whether the hook was installed; the destructor removes it only then, and
    // only while the handle is still a window.
    subclassed_ = SetWindowSubclass(hwndOf(window_), subclassProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this));
}

HostWindowManager::~HostWindowManager() {
    if (subclassed_ && IsWindow(hwndOf(window_))) RemoveWindowSubclass(hwndOf(window_), subclassProc, kSubclassId);
}

double HostWindowManager::scale() const {
    const UINT dpi = GetDpiForWindow(hwndOf(window_));
    // 96 DPI is a scale of 1.0, so 144 DPI gives 1.5. A result of 0 means the DPI could not be
    // read, and 1.0 is used instead.
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

bool HostWindowManager::isVisible() const { return IsWindowVisible(hwndOf(window_)) != FALSE; }

void HostWindowManager::show() {
    // SW_SHOW leaves a maximized window maximized; SW_SHOWNORMAL would restore it to its normal
    // size.
    ShowWindow(hwndOf(window_), IsZoomed(hwndOf(window_)) ? SW_SHOW : SW_SHOWNORMAL);
}

void HostWindowManager::focus() {
    HWND window = hwndOf(window_);
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
}

void HostWindowManager::maximize() { ShowWindow(hwndOf(window_), SW_MAXIMIZE); }
bool HostWindowManager::isMaximized() const { return IsZoomed(hwndOf(window_)) != FALSE; }
bool HostWindowManager::isMinimized() const { return IsIconic(hwndOf(window_)) != FALSE; }
bool HostWindowManager::isFullScreen() const { return false; }

QRectF HostWindowManager::bounds() const {
    // As on every platform: the frame's top-left and the client size, in logical pixels.
    RECT frame{};
    RECT client{};
    GetWindowRect(hwndOf(window_), &frame);
    GetClientRect(hwndOf(window_), &client);
    const double s = scale();
    // At a scale of 1.5, a frame left of 300 gives x = 200, and a client 600 pixels wide gives a
    // width of 400.
    return QRectF(frame.left / s, frame.top / s, (client.right - client.left) / s, (client.bottom - client.top) / s);
}

void HostWindowManager::setBounds(const QRectF &bounds) {
    const double s = scale();
    HWND window = hwndOf(window_);
    // The reverse of bounds(): a 400-wide logical client at 1.5 becomes 600 client pixels, then
    // grows by the frame. The position is taken as the frame's top-left.
    const SIZE outer = windowSizeFor(window, static_cast<int>(std::lround(bounds.width() * s)),
                                     static_cast<int>(std::lround(bounds.height() * s)));
    SetWindowPos(window, nullptr, static_cast<int>(std::lround(bounds.x() * s)),
                 static_cast<int>(std::lround(bounds.y() * s)), outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

void HostWindowManager::setMinimumSize(const QSizeF &size) { minimumSize_ = size; }

void HostWindowManager::centre(const QSizeF &size) {
    HWND window = hwndOf(window_);
    const double s = scale();
    const SIZE outer = windowSizeFor(window, static_cast<int>(std::lround(size.width() * s)),
                                     static_cast<int>(std::lround(size.height() * s)));
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // When the monitor cannot be queried, the window is left where it is.
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) return;
    const RECT &area = monitor.rcWork;
    // Centred in the work area, which leaves out the taskbar, using the outer size so the frame is
    // centred too.
    const int x = area.left + ((area.right - area.left) - outer.cx) / 2;
    const int y = area.top + ((area.bottom - area.top) - outer.cy) / 2;
    SetWindowPos(window, nullptr, x, y, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Stored only; WM_GETMINMAXINFO, WM_CLOSE and WM_GETMINMAXINFO-time checks in handleMessage read
// these values.
void HostWindowManager::setPreventClose(bool prevent) { preventClose_ = prevent; }

void HostWindowManager::hide() { ShowWindow(hwndOf(window_), SW_HIDE); }

void HostWindowManager::destroy() {
    // Set before anything else, so the WM_CLOSE that follows, whether posted or the one being
    // handled, is not turned into another close request.
    destroying_ = true;
    // Asked while a close request is being raised: that WM_CLOSE goes on to the host.
    if (inCloseRequest_) return;
    // Posted, not destroyed here: the host's WM_DESTROY releases the view and with it the
    // code that asked, which must first return.
    PostMessageW(hwndOf(window_), WM_CLOSE, 0, 0);
}

void HostWindowManager::setTitle(const QString &title) {
    SetWindowTextW(hwndOf(window_), reinterpret_cast<const wchar_t *>(title.utf16()));
}

bool HostWindowManager::handleMessage(unsigned message, std::uintptr_t wparam, std::intptr_t lparam,
                                      std::intptr_t *result) {
    switch (message) {
    case WM_CLOSE:
        if (preventClose_ && !destroying_) {
            inCloseRequest_ = true;
            Q_EMIT closeRequested();
            inCloseRequest_ = false;
            if (destroying_) return false;  // destroyed at once: this close goes through
            *result = 0;
            return true;
        }
        return false;
    // Each of these returns false after emitting, so the host still processes the message
    // normally.
    case WM_MOVE: Q_EMIT moved(); return false;
    case WM_SIZE:
    case WM_DPICHANGED:
    case WM_DISPLAYCHANGE: Q_EMIT metricsChanged(); return false;
    case WM_GETMINMAXINFO:
        // An empty size means no minimum was set, and the host's own limits apply.
        if (!minimumSize_.isEmpty()) {
            auto *info = reinterpret_cast<MINMAXINFO *>(lparam);
            const double s = scale();
            const SIZE outer = windowSizeFor(hwndOf(window_), static_cast<int>(std::lround(minimumSize_.width() * s)),
                                             static_cast<int>(std::lround(minimumSize_.height() * s)));
            // ptMinTrackSize limits the outer window, which is why the logical minimum client size
            // is converted through windowSizeFor.
            info->ptMinTrackSize.x = outer.cx;
            info->ptMinTrackSize.y = outer.cy;
            *result = 0;
            return true;
        }
        return false;
    default: (void)wparam; return false;
    }
}

}  // namespace nimbra
