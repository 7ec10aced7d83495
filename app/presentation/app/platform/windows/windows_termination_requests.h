#pragma once

#include <windows.h>

#include <functional>

namespace nimbra {

// How Windows asks this process to end, handed to one callback on the thread that made
// this object (the UI thread, which runs a message loop):
// - Ctrl-C, Ctrl-Break and the console window closing, when the process has a console
//   (the host attaches to its parent's): console control events, which come on a thread
//   of their own and are passed on as a message;
// - the user's session ending (log off, shut down, restart): WM_ENDSESSION, which only
//   top-level windows get, so a hidden one of its own receives it.
// Windows ends the process as soon as the console handler (for a closing console) or
// WM_ENDSESSION returns. Both therefore wait, up to a limit, until settled() says the
// request's work is done (the tunnel down, the system proxy cleared); the UI thread runs
// its messages meanwhile, so that work goes on. Free of Qt, so the Windows tree tests it
// under Wine. One at a time per process.
class WindowsTerminationRequests {
public:
    // What asked: a console control event (CTRL_C_EVENT, CTRL_BREAK_EVENT,
    // CTRL_CLOSE_EVENT) or kSessionEnding.
    using OnRequest = std::function<void(unsigned reason)>;
    static constexpr unsigned kSessionEnding = 0x100;

    WindowsTerminationRequests(OnRequest onRequest, DWORD settleLimitMs);
    ~WindowsTerminationRequests();
    WindowsTerminationRequests(const WindowsTerminationRequests &) = delete;
    WindowsTerminationRequests &operator=(const WindowsTerminationRequests &) = delete;

    // False when Windows refused the window or another instance is listening.
    bool listening() const { return window_ != nullptr; }
    HWND window() const { return window_; }

    // The request's work is done: a waiting console handler or session end lets the
    // process go. Any thread.
    void settled();

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static BOOL WINAPI ConsoleHandler(DWORD event);
    // Runs the thread's messages until settled() or the limit.
    void waitUntilSettled();

    OnRequest onRequest_;
    DWORD settleLimitMs_;
    HWND window_ = nullptr;
};

}  // namespace nimbra
