#include "presentation/app/platform/windows/windows_termination_requests.h"

#include <mutex>

namespace nimbra {

namespace {

constexpr wchar_t kWindowClass[] = L"NimbraTerminationRequests";
constexpr UINT kConsoleRequest = WM_APP + 1;

// The listening instance, for the console handler's thread; guarded, as that thread may
// run while the instance goes.
std::mutex currentMutex;
WindowsTerminationRequests *current = nullptr;

// Set by settled(); made once and never closed, so that a console handler still waiting
// on it when the instance goes waits on a valid handle.
HANDLE settledEvent() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

HINSTANCE thisModule() {
    static const char anchor = 0;
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&anchor), &module);
    return module;
}

}  // namespace

WindowsTerminationRequests::WindowsTerminationRequests(OnRequest onRequest, DWORD settleLimitMs)
    : onRequest_(std::move(onRequest)), settleLimitMs_(settleLimitMs) {
    std::lock_guard lock(currentMutex);
    if (current) return;
    const HINSTANCE module = thisModule();
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass);
    // Top-level and never shown: a message-only window gets no WM_ENDSESSION.
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, module, this);
    if (!window_) return;
    ResetEvent(settledEvent());
    current = this;
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

WindowsTerminationRequests::~WindowsTerminationRequests() {
    if (!window_) return;
    {
        std::lock_guard lock(currentMutex);
        current = nullptr;
    }
    SetConsoleCtrlHandler(ConsoleHandler, FALSE);
    // A console handler may still wait for this instance's work: it is not coming.
    SetEvent(settledEvent());
    DestroyWindow(window_);
}

void WindowsTerminationRequests::settled() { SetEvent(settledEvent()); }

BOOL WINAPI WindowsTerminationRequests::ConsoleHandler(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        // Log-off and shut-down events never come to a process with windows; its window
        // gets WM_ENDSESSION instead.
        return FALSE;
    }
    DWORD limit = 0;
    {
        std::lock_guard lock(currentMutex);
        if (!current || !PostMessageW(current->window_, kConsoleRequest, event, 0)) return FALSE;
        limit = current->settleLimitMs_;
    }
    // Ctrl-C and Ctrl-Break end nothing by themselves once handled here; a closing console
    // ends the process when this returns.
    if (event == CTRL_CLOSE_EVENT) WaitForSingleObject(settledEvent(), limit);
    return TRUE;
}

LRESULT CALLBACK WindowsTerminationRequests::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    }
    auto *self = reinterpret_cast<WindowsTerminationRequests *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == kConsoleRequest) {
        if (self->onRequest_) self->onRequest_(static_cast<unsigned>(wparam));
        return 0;
    }
    // Nothing to do before the session's end is certain: another program may still
    // cancel it.
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (self && message == WM_ENDSESSION) {
        if (wparam) {
            if (self->onRequest_) self->onRequest_(kSessionEnding);
            self->waitUntilSettled();
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void WindowsTerminationRequests::waitUntilSettled() {
    const HANDLE event = settledEvent();
    const ULONGLONG deadline = GetTickCount64() + settleLimitMs_;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return;
        const DWORD woke = MsgWaitForMultipleObjectsEx(1, &event, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                                       MWMO_INPUTAVAILABLE);
        if (woke != WAIT_OBJECT_0 + 1) return;  // settled, the limit, or a failure
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // The loop outside is to end: leave it the message.
                PostQuitMessage(static_cast<int>(msg.wParam));
                return;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

}  // namespace nimbra
