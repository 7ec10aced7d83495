// The notification area's balloon under Wine: the icon goes on a hidden message-only
// window, and each of the shell's calls either works or reports its failure, with nothing
// left behind. Wine's null display driver runs no notification area, so a recording one
// of the test's own stands in where the calls must succeed: Shell_NotifyIconW finds the
// "Shell_TrayWnd" window and hands it each call as WM_COPYDATA, as it hands Explorer's.
#include "features/notifications/platform/windows/notify_icon_balloon.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using nimbra::NotifyIconBalloon;
using nimbra::Win32Result;

namespace {

constexpr wchar_t kTrayClass[] = L"Shell_TrayWnd";

// The notification area as the shell's callers see it: holds one icon per window, refuses
// an add when told to, and keeps every call it got with its bytes.
class RecordingTray {
public:
    struct Call {
        DWORD message;  // NIM_ADD, NIM_MODIFY, ...
        HWND owner;
        std::vector<BYTE> bytes;
        BOOL answer;
    };
    std::vector<Call> calls;
    bool refuseAdds = false;

    RecordingTray() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &RecordingTray::procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kTrayClass;
        RegisterClassExW(&windowClass);
        window_ = CreateWindowExW(0, kTrayClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~RecordingTray() {
        DestroyWindow(window_);
        UnregisterClassW(kTrayClass, GetModuleHandleW(nullptr));
    }
    RecordingTray(const RecordingTray &) = delete;
    RecordingTray &operator=(const RecordingTray &) = delete;

    bool ready() const { return window_ != nullptr; }
    bool holds(HWND owner) const { return icons_.count(owner) != 0; }
    // Explorer restarted: its icons are gone, and nobody was told.
    void forgetAll() { icons_.clear(); }

    std::vector<DWORD> messages() const {
        std::vector<DWORD> list;
        for (const Call &call : calls) list.push_back(call.message);
        return list;
    }
    // Whether the call carried `text` as a whole field (followed by its terminator).
    static bool carries(const Call &call, const std::wstring &text) {
        std::vector<BYTE> needle(reinterpret_cast<const BYTE *>(text.c_str()),
                                 reinterpret_cast<const BYTE *>(text.c_str() + text.size() + 1));
        for (auto at = call.bytes.begin();; ++at) {
            at = std::search(at, call.bytes.end(), needle.begin(), needle.end());
            if (at == call.bytes.end()) return false;
            // Aligned to a character, and not the tail of a longer run of the same text.
            const auto offset = at - call.bytes.begin();
            if (offset % 2 == 0 && (offset < 2 || *reinterpret_cast<const wchar_t *>(&*(at - 2)) != text.front()))
                return true;
        }
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto *tray = reinterpret_cast<RecordingTray *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message != WM_COPYDATA || !tray) return DefWindowProcW(window, message, wParam, lParam);
        const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
        return tray->take(static_cast<DWORD>(data->dwData), reinterpret_cast<HWND>(wParam),
                          static_cast<const BYTE *>(data->lpData), data->cbData);
    }

    BOOL take(DWORD message, HWND owner, const BYTE *bytes, DWORD size) {
        BOOL answer = FALSE;
        switch (message) {
        case NIM_ADD: answer = !refuseAdds && icons_.insert(owner).second; break;
        case NIM_MODIFY:
        case NIM_SETVERSION: answer = holds(owner); break;
        case NIM_DELETE: answer = icons_.erase(owner) != 0; break;
        default: break;
        }
        calls.push_back(Call{message, owner, std::vector<BYTE>(bytes, bytes + size), answer});
        return answer;
    }

    HWND window_ = nullptr;
    std::set<HWND> icons_;
};

}  // namespace

TEST(NotifyIconBalloon, WithoutANotificationAreaEveryCallFailsCleanly) {
    if (FindWindowW(kTrayClass, nullptr)) GTEST_SKIP() << "this Wine runs a notification area of its own";
    HWND window = nullptr;
    {
        NotifyIconBalloon balloon(L"Nimbra VPN");
        EXPECT_EQ(balloon.window(), nullptr) << "nothing made before the first add";
        EXPECT_FALSE(balloon.add().ok);
        window = static_cast<HWND>(balloon.window());
        ASSERT_NE(window, nullptr) << "the window is made whatever the shell answers";
        EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, L"NimbraNotifyIconWindow", nullptr), window)
            << "a message-only window";
        EXPECT_FALSE(IsWindowVisible(window));
        EXPECT_FALSE(balloon.added());
        EXPECT_FALSE(balloon.show(L"VPN disconnected", L"The connection dropped").ok);
        EXPECT_FALSE(balloon.added());
        EXPECT_TRUE(balloon.remove().ok) << "nothing to remove";
    }
    EXPECT_FALSE(IsWindow(window)) << "the window goes with the balloon";
}

TEST(NotifyIconBalloon, ThroughTheNotificationAreaTheIconIsAddedShownAndRemoved) {
    RecordingTray tray;
    ASSERT_TRUE(tray.ready());
    HWND window = nullptr;
    {
        NotifyIconBalloon balloon(L"Nimbra VPN");
        ASSERT_TRUE(balloon.add().ok);
        window = static_cast<HWND>(balloon.window());
        EXPECT_TRUE(tray.holds(window));
        EXPECT_TRUE(balloon.added());
        EXPECT_EQ(tray.messages(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION}));
        EXPECT_TRUE(RecordingTray::carries(tray.calls[0], L"Nimbra VPN")) << "the tooltip";
        EXPECT_TRUE(balloon.add().ok) << "a second add changes nothing";
        EXPECT_EQ(tray.calls.size(), 2u);

        ASSERT_TRUE(balloon.show(L"VPN disconnected", L"The connection dropped").ok);
        ASSERT_EQ(tray.messages().back(), static_cast<DWORD>(NIM_MODIFY));
        EXPECT_TRUE(RecordingTray::carries(tray.calls.back(), L"VPN disconnected"));
        EXPECT_TRUE(RecordingTray::carries(tray.calls.back(), L"The connection dropped"));
        EXPECT_FALSE(RecordingTray::carries(tray.calls.back(), L"The connection")) << "a whole field only";

        // Texts beyond what the shell keeps arrive cut, not written past its fields.
        ASSERT_TRUE(balloon.show(std::wstring(500, L'T'), std::wstring(5000, L'B')).ok);
        EXPECT_TRUE(RecordingTray::carries(tray.calls.back(), std::wstring(NotifyIconBalloon::kTitleLimit, L'T')));
        EXPECT_TRUE(RecordingTray::carries(tray.calls.back(), std::wstring(NotifyIconBalloon::kBodyLimit, L'B')));

        // An icon the shell lost (Explorer restarted) is put back by the next balloon.
        tray.forgetAll();
        tray.calls.clear();
        EXPECT_TRUE(balloon.show(L"VPN disconnected", L"Again").ok);
        EXPECT_EQ(tray.messages(), (std::vector<DWORD>{NIM_MODIFY, NIM_DELETE, NIM_ADD, NIM_SETVERSION, NIM_MODIFY}));
        EXPECT_TRUE(tray.holds(window));
        EXPECT_TRUE(RecordingTray::carries(tray.calls.back(), L"Again"));

        EXPECT_TRUE(balloon.remove().ok);
        EXPECT_FALSE(balloon.added());
        EXPECT_FALSE(tray.holds(window));
        tray.calls.clear();
        EXPECT_TRUE(balloon.remove().ok) << "removing twice is no failure";
        EXPECT_TRUE(tray.calls.empty()) << "and asks the shell nothing";

        // Added again, the icon goes with the balloon.
        ASSERT_TRUE(balloon.add().ok);
    }
    EXPECT_FALSE(tray.holds(window));
    EXPECT_EQ(tray.messages().back(), static_cast<DWORD>(NIM_DELETE));
    EXPECT_FALSE(IsWindow(window));

    // A notification area that refuses the icon: the failure is reported, nothing is
    // counted as added, and nothing is removed at the end.
    tray.refuseAdds = true;
    tray.calls.clear();
    {
        NotifyIconBalloon refused(L"Nimbra VPN");
        EXPECT_FALSE(refused.add().ok);
        EXPECT_FALSE(refused.added());
        EXPECT_FALSE(refused.show(L"VPN disconnected", L"The connection dropped").ok);
    }
    EXPECT_EQ(tray.messages(), (std::vector<DWORD>{NIM_ADD, NIM_ADD}));
}

TEST(NotifyIconBalloon, TextsAreCutToTheShellsFieldsNeverInsideASurrogatePair) {
    const std::wstring pair = L"\xD83D\xDD12";  // U+1F512, a padlock
    struct Case {
        std::wstring text;
        std::size_t limit;
        std::wstring cut;
    };
    for (const Case &c : {Case{L"short", 63, L"short"}, Case{std::wstring(63, L'a'), 63, std::wstring(63, L'a')},
                          Case{std::wstring(64, L'a'), 63, std::wstring(63, L'a')},
                          Case{std::wstring(62, L'a') + pair, 63, std::wstring(62, L'a')},
                          Case{std::wstring(61, L'a') + pair + L"b", 63, std::wstring(61, L'a') + pair}}) {
        EXPECT_EQ(nimbra::cutForShell(c.text, c.limit), c.cut) << c.text.size();
    }
}
