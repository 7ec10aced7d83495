#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace nimbra::host::win {

// A top-level window that hosts one child content window and scales with the DPI of
// its monitor. Subclasses create their content in OnCreate and release it in OnDestroy.
class Win32Window {
public:
    struct Point {
        int x;
        int y;
    };
    struct Size {
        int width;
        int height;
    };

    Win32Window();
    virtual ~Win32Window();

    Win32Window(const Win32Window &) = delete;
    Win32Window &operator=(const Win32Window &) = delete;

    // Creates the window hidden, with origin and size in logical units (scaled by the DPI
    // of the monitor nearest the origin), applies the dark title bar rule and calls
    // OnCreate. False when the window or OnCreate fails.
    bool Create(const std::wstring &title, const Point &origin, const Size &size);
    bool Show();
    void Destroy();

    // Makes `content` a child of this window, filling its client area, with the focus.
    void SetChildContent(HWND content);
    // Whether destroying the window ends the thread's message loop.
    void SetQuitOnClose(bool quitOnClose);

    HWND GetHandle() const { return window_; }
    RECT GetClientArea() const;
    // What the dark title bar rule last set (none when the theme value was unreadable).
    std::optional<bool> darkTitleBar() const { return darkTitleBar_; }

    // The class's name; registered while any window of it lives.
    static const wchar_t *ClassName();

protected:
    virtual LRESULT MessageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
    virtual bool OnCreate();
    virtual void OnDestroy();

private:
    static LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
    static Win32Window *GetThisFromHandle(HWND window) noexcept;
    void UpdateTheme();

    HWND window_ = nullptr;
    HWND child_ = nullptr;
    bool quitOnClose_ = false;
    bool counted_ = false;  // this window is in the live-window count
    std::optional<bool> darkTitleBar_;
};

}  // namespace nimbra::host::win
