#include "features/notifications/platform/windows/notify_icon_balloon.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>

namespace nimbra {

namespace {

constexpr wchar_t kWindowClass[] = L"NimbraNotifyIconWindow";
// Clicks on the icon come as this message; the window leaves them to the default handling.
constexpr UINT kCallbackMessage = WM_APP + 1;
// The program's own icon (the host's resource 101); the system's application icon without it.
constexpr WORD kProgramIconResource = 101;

HINSTANCE programInstance() { return GetModuleHandleW(nullptr); }

bool registerWindowClass() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    // The system's own procedure: nothing of this module is called back, whenever it goes.
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = programInstance();
    windowClass.lpszClassName = kWindowClass;
    return RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HICON programIcon() {
    if (HICON own = LoadIconW(programInstance(), MAKEINTRESOURCEW(kProgramIconResource))) return own;
    return LoadIconW(nullptr, IDI_APPLICATION);
}

NOTIFYICONDATAW iconData(void *window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = static_cast<HWND>(window);
    data.uID = NotifyIconBalloon::kIconId;
    return data;
}

template <std::size_t N>
void copyText(wchar_t (&target)[N], const std::wstring &text) {
    const std::wstring cut = cutForShell(text, N - 1);
    std::copy(cut.begin(), cut.end(), target);
    target[cut.size()] = L'\0';
}

// The shell sets no error of its own on failure; a stale one must not be reported as its.
Win32Result notify(DWORD message, NOTIFYICONDATAW &data) {
    SetLastError(0);
    if (Shell_NotifyIconW(message, &data)) return {true, 0};
    return {false, GetLastError()};
}

}  // namespace

std::wstring cutForShell(const std::wstring &text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t size = limit;
    if (size > 0 && IS_HIGH_SURROGATE(text[size - 1])) --size;
    return text.substr(0, size);
}

NotifyIconBalloon::NotifyIconBalloon(std::wstring tip) : tip_(std::move(tip)) {}

NotifyIconBalloon::~NotifyIconBalloon() {
    remove();
    if (window_) DestroyWindow(static_cast<HWND>(window_));
}

Win32Result NotifyIconBalloon::add() {
    if (added_) return {true, 0};
    if (!window_) {
        if (!registerWindowClass()) return {false, GetLastError()};
        window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, programInstance(), nullptr);
        if (!window_) return {false, GetLastError()};
    }
    NOTIFYICONDATAW data = iconData(window_);
    data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = programIcon();
    copyText(data.szTip, tip_);
    const Win32Result added = notify(NIM_ADD, data);
    if (!added.ok) return added;
    added_ = true;
    // Version 4 shows the balloon as Windows 10 and 11 show a toast; an older shell that
    // refuses it still shows the balloon its own way.
    data.uVersion = NOTIFYICON_VERSION_4;
    notify(NIM_SETVERSION, data);
    return added;
}

Win32Result NotifyIconBalloon::modify(const std::wstring &title, const std::wstring &body) {
    NOTIFYICONDATAW data = iconData(window_);
    data.uFlags = NIF_INFO;
    copyText(data.szInfoTitle, title);
    copyText(data.szInfo, body);
    data.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
    return notify(NIM_MODIFY, data);
}

Win32Result NotifyIconBalloon::show(const std::wstring &title, const std::wstring &body) {
    if (!added_) {
        const Win32Result adding = add();
        if (!adding.ok) return adding;
    }
    const Win32Result shown = modify(title, body);
    if (shown.ok) return shown;
    // A message-only window hears no "TaskbarCreated": a shell that restarted has lost the
    // icon without telling. Put it there anew and try once more.
    remove();
    const Win32Result again = add();
    if (!again.ok) return again;
    return modify(title, body);
}

Win32Result NotifyIconBalloon::remove() {
    if (!added_) return {true, 0};
    added_ = false;
    NOTIFYICONDATAW data = iconData(window_);
    return notify(NIM_DELETE, data);
}

}  // namespace nimbra
