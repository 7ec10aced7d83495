#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbra {

// A Win32 call's outcome: done, or the error it left (GetLastError; 0 when it set none).
struct Win32Result {
    bool ok = false;
    std::uint32_t error = 0;
};

// The system's notifications through the notification area: the client's icon on a
// hidden message-only window, whose balloon (NIF_INFO) Windows 10 and 11 show as a toast.
// Free of Qt, so the Windows tree tests it under Wine. One thread uses it, and that
// thread's message loop serves the window.
class NotifyIconBalloon {
public:
    static constexpr unsigned kIconId = 1;
    // What the shell keeps of a balloon's texts, in UTF-16 units without the terminator.
    static constexpr std::size_t kTitleLimit = 63;
    static constexpr std::size_t kBodyLimit = 255;

    // `tip`: the icon's tooltip, the product's name.
    explicit NotifyIconBalloon(std::wstring tip);
    ~NotifyIconBalloon();
    NotifyIconBalloon(const NotifyIconBalloon &) = delete;
    NotifyIconBalloon &operator=(const NotifyIconBalloon &) = delete;

    // Makes the window and adds the icon; nothing more once the icon is there.
    Win32Result add();
    // Shows a balloon; texts longer than the shell keeps are cut. An icon the shell lost
    // (Explorer restarted) is added again first.
    Win32Result show(const std::wstring &title, const std::wstring &body);
    // Takes the icon away; nothing to do when it is not there.
    Win32Result remove();

    bool added() const { return added_; }
    // The hidden window (an HWND), none before the first add.
    void *window() const { return window_; }

private:
    Win32Result modify(const std::wstring &title, const std::wstring &body);

    std::wstring tip_;
    void *window_ = nullptr;
    bool added_ = false;
};

// The text cut to at most `limit` UTF-16 units, never between the halves of a surrogate pair.
std::wstring cutForShell(const std::wstring &text, std::size_t limit);

}  // namespace nimbra
