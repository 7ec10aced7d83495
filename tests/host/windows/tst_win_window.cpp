// The host's windows under Wine: the Win32 window, the main window over a stand-in
// engine, the platform channel's bytes through it, and a whole run of the host's entry.
#include "apps_theme.h"
#include "dark_title_bar.h"
#include "host_entry.h"
#include "main_window.h"
#include "test_engine.h"
#include "utf8.h"
#include "windows_platform_services.h"

#include "common/native_log.h"
#include "platform_codec/standard_codec.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <filesystem>
#include <fstream>
#include <optional>

using namespace nimbra::host;
using namespace nimbra::host::win;
using namespace nimbra::host::win::test;
namespace fs = std::filesystem;

namespace {

// Every test writes the native log into its own file.
class LogFile {
public:
    // Each instance builds its file name from the process id and a counter, so a second LogFile
    // created inside the same test (as in the fallback test) gets its own path; removing any
    // leftover first makes text() see only this test's output.
    LogFile() {
        static int counter = 0;
        path_ = fs::temp_directory_path() /
                ("nimbra-win-window-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter) + ".log");
        fs::remove(path_);
        // Redirects the process-wide native log to this file until the destructor clears the path
        // again.
        NativeLog::setProcessPath(path_);
    }
    ~LogFile() {
        NativeLog::setProcessPath({});
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing if the file is already gone
        // or cannot be removed.
        fs::remove(path_, ignored);
    }
    // Reads the whole file as raw bytes; if nothing was ever written, the tests expect an empty
    // string, which is how they check that nothing was logged.
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    fs::path path_;
};

// Sets or removes "AppsUseLightTheme" for one test and puts the old state back.
class ThemeValue {
public:
    // Captures the current value, or its absence, so the destructor can put the registry back
    // exactly, including deleting a value that a test added.
    ThemeValue() { saved_ = appsUseLightTheme(); }
    ~ThemeValue() { set(saved_); }
    // Static so a test can switch values many times while one ThemeValue instance guards the
    // restore; an empty optional deletes the value instead of writing zero, which is how tests
    // reach the missing case.
    static void set(std::optional<DWORD> value) {
        if (value) {
            const DWORD v = *value;
            // A fatal assertion inside a void helper returns only from set itself, so a failed
            // write is reported but the calling test keeps running.
            ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kPersonalizeKey, kAppsUseLightThemeValue, REG_DWORD, &v,
                                      sizeof v),
                      ERROR_SUCCESS);
        } else {
            HKEY key = nullptr;
            // If the key cannot be opened there is no value to delete, so that failure is accepted
            // without a report.
            if (RegOpenKeyExW(HKEY_CURRENT_USER, kPersonalizeKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
                RegDeleteValueW(key, kAppsUseLightThemeValue);
                RegCloseKey(key);
            }
        }
    }

private:
    std::optional<DWORD> saved_;
};

// Client coordinates start at 0,0, so callers take right minus left and bottom minus top as the
// width and height.
RECT clientRect(HWND window) {
    RECT r{};
    GetClientRect(window, &r);
    return r;
}

// Lets tests observe when Win32Window registers and unregisters its class for this module.
bool classRegistered() {
    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    return GetClassInfoExW(GetModuleHandleW(nullptr), Win32Window::ClassName(), &info) != 0;
}

// Dispatches what is queued without waiting for more.
void pumpMessages() {
    MSG message;
    // PeekMessageW with PM_REMOVE returns at once on an empty queue, so this never blocks.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // A WM_QUIT taken off the queue is posted again so quitQueued() or an outer loop can still
        // see it; returning stops dispatch of anything queued behind it.
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Removes the WM_QUIT it finds, so two calls after a single quit give true and then false.
bool quitQueued() {
    MSG message;
    return PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
}

// Encodes a method call the way the application sends it on the platform channel; arguments
// default to an empty value.
std::vector<std::uint8_t> callBytes(const std::string &method, EncodableValue arguments = {}) {
    return StandardMethodCodec::encodeMethodCall({method, std::move(arguments)});
}

// Installed once for the whole test binary, so every test runs with COM initialised in a
// single-threaded apartment on the thread that runs the tests.
class ComApartment : public ::testing::Environment {
public:
    void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    void TearDown() override { CoUninitialize(); }
};
// This namespace-scope variable exists only to call AddGlobalTestEnvironment during static
// initialisation; gtest owns the environment from then on.
const auto *const comApartment = ::testing::AddGlobalTestEnvironment(new ComApartment);

}  // namespace

TEST(DarkTitleBar, FollowsAppsUseLightThemeAndLeavesTheWindowAloneWithoutIt) {
    // One guard covers every case below and restores the registry when the test ends.
    ThemeValue restore;
    struct Case {
        std::optional<DWORD> value;
        std::optional<bool> dark;
    };
    // 0 must give a dark title bar, 1 a light one, and a missing value must leave darkTitleBar()
    // empty because the window is not touched.
    const Case cases[] = {{0, true}, {1, false}, {std::nullopt, std::nullopt}};
    for (const Case &c : cases) {
        ThemeValue::set(c.value);
        // A fresh window per case, because the rule is applied when the window is created.
        Win32Window window;
        ASSERT_TRUE(window.Create(L"theme", {10, 10}, {200, 150}));
        EXPECT_EQ(window.darkTitleBar(), c.dark) << "value " << (c.value ? std::to_string(*c.value) : "missing");
    }
    // A colourisation change applies the rule again with the value of the moment.
    ThemeValue::set(std::nullopt);
    Win32Window window;
    ASSERT_TRUE(window.Create(L"theme", {10, 10}, {200, 150}));
    EXPECT_EQ(window.darkTitleBar(), std::nullopt);
    ThemeValue::set(0);
    // SendMessageW delivers synchronously, so darkTitleBar() already reflects value 0 on the next
    // line.
    SendMessageW(window.GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    EXPECT_EQ(window.darkTitleBar(), std::optional<bool>(true));
}

TEST(AppsThemeWatcher, ReReadsTheSettingOnEachSettingsBroadcastAndReportsOnlyChanges) {
    ThemeValue restore;
    // Starting from light means the first broadcast below carries no change and must report
    // nothing.
    ThemeValue::set(1);
    std::vector<std::optional<bool>> reported;
    // Every report is recorded; the steps check only the newest, and the final count shows that
    // nothing was reported twice.
    AppsThemeWatcher watcher([&](std::optional<bool> dark) { reported.push_back(dark); });
    ASSERT_TRUE(watcher.watching());
    // As Windows announces a colour change: to every top-level window.
    const auto announce = [] {
        DWORD_PTR ignored = 0;
        // The lParam names the setting group that changed; SMTO_ABORTIFHUNG with a 2000 ms timeout
        // keeps a hung top-level window from stalling the test.
        SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"),
                            SMTO_ABORTIFHUNG, 2000, &ignored);
        // Dispatches whatever the broadcast left queued on this thread before reported is checked.
        pumpMessages();
    };
    announce();
    EXPECT_TRUE(reported.empty()) << "the value did not change";
    struct Step {
        std::optional<DWORD> value;
        std::optional<bool> dark;
    };
    // Each step changes the value (light to dark, dark to missing, missing to light), so each
    // broadcast must add exactly one report, three in all.
    const Step steps[] = {{0, true}, {std::nullopt, std::nullopt}, {1, false}};
    for (const Step &step : steps) {
        ThemeValue::set(step.value);
        announce();
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported.back(), step.dark) << "value " << (step.value ? std::to_string(*step.value) : "missing");
    }
    EXPECT_EQ(reported.size(), 3u);
    // The final step set the value to 1, so the direct query must agree with the last report.
    EXPECT_EQ(appsPreferDark(), std::optional<bool>(false));
}

TEST(Win32Window, StartsHiddenAndKeepsItsContentFillingTheClientArea) {
    Win32Window window;
    ASSERT_TRUE(window.Create(L"content", {10, 10}, {400, 300}));
    HWND handle = window.GetHandle();
    // Create alone leaves the window hidden; only Show() makes it visible.
    EXPECT_FALSE(IsWindowVisible(handle));
    wchar_t className[64] = {};
    GetClassNameW(handle, className, 64);
    EXPECT_STREQ(className, Win32Window::ClassName());

    // The child starts as a 10x10 message-only window, so any size match below must come from
    // SetChildContent reparenting and sizing it.
    HWND content = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(content);
    window.SetChildContent(content);
    EXPECT_EQ(GetParent(content), handle);
    // Only width and height are compared, since both client rectangles start at 0,0.
    const auto expectFilled = [&](const char *when) {
        const RECT outer = clientRect(handle);
        const RECT inner = clientRect(content);
        EXPECT_EQ(inner.right - inner.left, outer.right - outer.left) << when;
        EXPECT_EQ(inner.bottom - inner.top, outer.bottom - outer.top) << when;
    };
    expectFilled("adopted");
    // SWP_NOMOVE keeps the position, so only the resize path runs.
    SetWindowPos(handle, nullptr, 0, 0, 640, 480, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    expectFilled("resized");

    // A DPI change moves the window to the suggested rectangle.
    RECT suggested{50, 60, 50 + 700, 60 + 500};
    // Both words of wParam carry the new DPI (144 is 150% of 96), and lParam points to the
    // suggested rectangle, which the window must adopt as its outer bounds.
    SendMessageW(handle, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT now{};
    GetWindowRect(handle, &now);
    EXPECT_EQ(now.left, 50);
    EXPECT_EQ(now.top, 60);
    EXPECT_EQ(now.right - now.left, 700);
    EXPECT_EQ(now.bottom - now.top, 500);
    expectFilled("after a DPI change");

    window.Show();
    EXPECT_TRUE(IsWindowVisible(handle));
    // Destroying the parent takes its child windows with it and clears the stored handle.
    window.Destroy();
    EXPECT_FALSE(IsWindow(content)) << "the content goes with its parent";
    EXPECT_EQ(window.GetHandle(), nullptr);
}

TEST(Win32Window, EndsTheMessageLoopWhenDestroyedOnlyWithQuitOnClose) {
    // Drains leftovers from earlier tests so that a stale WM_QUIT is not mistaken for one posted
    // here.
    pumpMessages();
    ASSERT_FALSE(quitQueued());
    {
        Win32Window window;
        ASSERT_TRUE(window.Create(L"no quit", {10, 10}, {200, 150}));
        // Without SetQuitOnClose, WM_CLOSE must destroy the window but must not post a quit.
        PostMessageW(window.GetHandle(), WM_CLOSE, 0, 0);
        pumpMessages();
        EXPECT_EQ(window.GetHandle(), nullptr) << "closing destroys the window";
        EXPECT_FALSE(quitQueued());
    }
    Win32Window window;
    ASSERT_TRUE(window.Create(L"quit", {10, 10}, {200, 150}));
    window.SetQuitOnClose(true);
    PostMessageW(window.GetHandle(), WM_CLOSE, 0, 0);
    // Posted after the close request: by the time it arrives the quit must be pending,
    // else the loop below would wait for ever.
    constexpr UINT kSentinel = WM_APP + 99;
    // A thread message has a null hwnd, which is how the loop tells it apart; posted after
    // WM_CLOSE, it is retrieved only after the close has been dispatched.
    PostThreadMessageW(GetCurrentThreadId(), kSentinel, 0, 0);
    MSG message;
    bool quitPending = false;
    BOOL got;
    // GetMessageW returns 0 for WM_QUIT and -1 on error, so testing for a value above zero stops
    // on both.
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        if (message.hwnd == nullptr && message.message == kSentinel) {
            // PM_NOREMOVE leaves the quit queued, so the next GetMessageW returns 0 and ends the
            // loop; with no quit pending, the loop breaks instead of blocking.
            quitPending = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != 0;
            if (!quitPending) break;
            continue;
        }
        DispatchMessageW(&message);
    }
    EXPECT_TRUE(quitPending) << "destroying the window posted WM_QUIT";
    // got is 0 only when the loop ended by retrieving WM_QUIT, not by the break.
    EXPECT_EQ(got, 0) << "the loop ends with WM_QUIT";
    EXPECT_EQ(window.GetHandle(), nullptr);
}

TEST(Win32Window, TheClassStaysRegisteredWhileAWindowLives) {
    // Both windows are heap-allocated so that each can be destroyed at a chosen moment with reset.
    auto first = std::make_unique<Win32Window>();
    auto second = std::make_unique<Win32Window>();
    ASSERT_TRUE(first->Create(L"one", {10, 10}, {200, 150}));
    ASSERT_TRUE(second->Create(L"two", {20, 20}, {200, 150}));
    EXPECT_TRUE(classRegistered());
    first.reset();
    EXPECT_TRUE(classRegistered()) << "the second window still uses it";
    // Closed by the system rather than by its owner: the class goes once the window is
    // gone and its owner lets go of it.
    PostMessageW(second->GetHandle(), WM_CLOSE, 0, 0);
    // Dispatching WM_CLOSE destroys the window while second still owns its Win32Window object.
    pumpMessages();
    // Only once neither a live window nor an owning object remains is the class expected to be
    // unregistered.
    second.reset();
    EXPECT_FALSE(classRegistered());
    // And comes back with the next window.
    Win32Window third;
    EXPECT_TRUE(third.Create(L"three", {10, 10}, {200, 150}));
}

TEST(MainWindow, CreatesTheEngineViewAndRegistersPluginsAndTheChannel) {
    LogFile log;
    TestEngine engine;
    MainWindow window(engine, EngineProject{L"C:\\app\\data", {"--flag"}}, std::make_shared<WindowsPlatformServices>());
    ASSERT_TRUE(window.Create(L"Nimbra VPN", {10, 10}, {932, 685}));
    ASSERT_NE(engine.last, nullptr);
    EXPECT_EQ(engine.lastProject.dataFolder, L"C:\\app\\data");
    EXPECT_EQ(engine.lastProject.arguments, std::vector<std::string>{"--flag"});
    EXPECT_EQ(engine.lastParent, window.GetHandle()) << "the view is created inside the host's window";

    const RECT client = window.GetClientArea();
    EXPECT_EQ(engine.last->createdWidth(), client.right - client.left) << "the view is made at the client size";
    EXPECT_EQ(engine.last->createdHeight(), client.bottom - client.top);
    HWND view = engine.last->viewWindow();
    EXPECT_EQ(GetParent(view), window.GetHandle());

    // The registrars must be the engine plugins in their listed order, followed by the platform
    // handler registrar, and nothing else.
    std::vector<std::string> expected(kEnginePlugins.begin(), kEnginePlugins.end());
    expected.emplace_back(kPlatformHandlerRegistrar);
    EXPECT_EQ(engine.record.registrars, expected);
    EXPECT_TRUE(engine.last->messenger().hasHandler(kPlatformChannel));
    // Creation alone must request exactly one redraw.
    EXPECT_EQ(engine.record.redraws, 1);
    EXPECT_FALSE(IsWindowVisible(window.GetHandle())) << "the application shows the window, not the host";
    // An empty log shows that Create itself wrote nothing; log lines start with the first frame.
    EXPECT_EQ(log.text(), "") << "nothing is logged before the first frame";

    // WM_FONTCHANGE must reach the engine as exactly one font reload.
    SendMessageW(window.GetHandle(), WM_FONTCHANGE, 0, 0);
    EXPECT_EQ(engine.record.fontReloads, 1);

    window.Destroy();
    EXPECT_EQ(engine.record.controllersDestroyed, 1) << "the view controller goes with the window";
}

TEST(MainWindow, AnswersThePlatformChannelInBytes) {
    TestEngine engine;
    // An empty project is enough here, since only the channel is exercised.
    MainWindow window(engine, {}, std::make_shared<WindowsPlatformServices>());
    ASSERT_TRUE(window.Create(L"channel", {10, 10}, {400, 300}));
    TestMessenger &messenger = engine.last->messenger();
    // Sends raw bytes through the test messenger, as the engine would, and decodes the answer as a
    // method result.
    const auto reply = [&](const std::vector<std::uint8_t> &bytes) {
        const std::vector<std::uint8_t> answer = messenger.send(kPlatformChannel, bytes);
        return StandardMethodCodec::decodeResult(answer.data(), answer.size());
    };

    // Not a method call at all, a call whose name is not a text, a truncated call.
    const std::vector<std::vector<std::uint8_t>> malformed = {
        {}, {0xFF}, StandardMessageCodec::encode(EncodableValue(7)), {7, 10, 'g', 'e', 't'}};
    // Each malformed input must come back as a BAD_CALL error instead of crashing or going
    // unanswered.
    for (const auto &bytes : malformed) {
        const MethodResult r = reply(bytes);
        EXPECT_EQ(r.kind, MethodResult::Kind::Error) << bytes.size() << " bytes";
        EXPECT_EQ(r.errorCode, "BAD_CALL");
    }
    // An unknown method gets an empty answer, which is how not implemented is encoded.
    EXPECT_TRUE(messenger.send(kPlatformChannel, callBytes("no_such_method")).empty()) << "not implemented";

    const MethodResult missing = reply(callBytes("resolve_executable", EncodableMap{}));
    EXPECT_EQ(missing.errorCode, "RESOLVE_ERROR");
    EXPECT_EQ(missing.errorMessage, "Missing path");

    // The test binary's own path is an executable that exists, so the success path needs no
    // fixture files.
    const std::string own = narrow(ownExecutablePathW());
    const MethodResult resolved =
        reply(callBytes("resolve_executable", EncodableMap{{EncodableValue("path"), EncodableValue(own)}}));
    ASSERT_EQ(resolved.kind, MethodResult::Kind::Success);
    ASSERT_TRUE(resolved.value.is<std::string>());
    // The success value is a text; only the quoted name entry is looked for, and the full text is
    // printed on failure.
    EXPECT_NE(resolved.value.as<std::string>().find("\"name\":\"Nimbra VPN\""), std::string::npos)
        << resolved.value.as<std::string>();
}

TEST(MainWindow, ShowFallbackShowsAHiddenWindowOnceAndLeavesAShownOneAlone) {
    LogFile log;
    TestEngine engine;
    MainWindow window(engine, {}, std::make_shared<WindowsPlatformServices>());
    ASSERT_TRUE(window.Create(L"fallback", {10, 10}, {400, 300}));
    HWND handle = window.GetHandle();
    // Simulating the first frame logs it and arms the fallback timer.
    engine.last->renderFrame();
    EXPECT_NE(log.text().find("  engine: first frame, waiting for "), std::string::npos) << log.text();
    // KillTimer succeeds only for an existing timer; it also keeps the real timer from firing
    // later in the test.
    EXPECT_TRUE(KillTimer(handle, kShowFallbackTimer)) << "the first frame arms the fallback timer";

    // The timer's message stands in for 45 seconds passing.
    SendMessageW(handle, WM_TIMER, kShowFallbackTimer, 0);
    EXPECT_TRUE(IsWindowVisible(handle));
    EXPECT_NE(log.text().find("  engine: show fallback fired, "), std::string::npos) << log.text();

    // Shown by the application first: the fallback only kills its timer.
    LogFile quiet;
    // A second window, engine and log cover the case where the application has already shown the
    // window.
    TestEngine engine2;
    MainWindow shown(engine2, {}, std::make_shared<WindowsPlatformServices>());
    ASSERT_TRUE(shown.Create(L"shown", {10, 10}, {400, 300}));
    engine2.last->renderFrame();
    // Showing before the timer message means the fallback finds the window visible.
    shown.Show();
    SendMessageW(shown.GetHandle(), WM_TIMER, kShowFallbackTimer, 0);
    // KillTimer fails here because the handler has already removed the timer.
    EXPECT_FALSE(KillTimer(shown.GetHandle(), kShowFallbackTimer)) << "the fallback killed its timer";
    EXPECT_TRUE(IsWindowVisible(shown.GetHandle()));
    // quiet holds only what was written after it was created, so the absence of the line proves
    // the fallback stayed silent for this window.
    EXPECT_EQ(quiet.text().find("show fallback fired"), std::string::npos) << quiet.text();
}

TEST(MainWindow, OffersEveryMessageToTheEngineFirst) {
    LogFile log;
    TestEngine engine;
    // The engine claims WM_TIMER with result 0 and WM_APP + 7 with 1234; the window must return
    // the engine's result unchanged.
    engine.intercepted = {{WM_TIMER, 0}, {WM_APP + 7, 1234}};
    MainWindow window(engine, {}, std::make_shared<WindowsPlatformServices>());
    ASSERT_TRUE(window.Create(L"engine first", {10, 10}, {400, 300}));
    EXPECT_EQ(SendMessageW(window.GetHandle(), WM_APP + 7, 0, 0), 1234);
    SendMessageW(window.GetHandle(), WM_TIMER, kShowFallbackTimer, 0);
    // The timer message never reaches the show fallback, so the window stays hidden.
    EXPECT_FALSE(IsWindowVisible(window.GetHandle())) << "the engine took the timer";
}

TEST(MainWindow, FailsWithoutAnEngineOrAView) {
    // Covers an engine that fails to start and one that starts but makes no view; both must fail
    // in the same way.
    for (const bool engineStarts : {false, true}) {
        LogFile log;
        TestEngine engine;
        engine.startsEngine = engineStarts;
        engine.makesView = false;
        MainWindow window(engine, {}, std::make_shared<WindowsPlatformServices>());
        EXPECT_FALSE(window.Create(L"no engine", {10, 10}, {400, 300}));
        EXPECT_NE(log.text().find("  engine: controller setup failed\n"), std::string::npos) << log.text();
        // Setup fails before any plugin or the channel is registered.
        EXPECT_EQ(engine.record.registrars.size(), 0u);
        EXPECT_EQ(engine.record.controllersDestroyed, 1) << "a failed controller is released at once";
    }
}

TEST(HostEntry, RunsUntilTheWindowIsClosedAndLogsEachStep) {
    LogFile log;
    TestEngine engine;
    // The test engine renders a frame and closes the window on its first redraw, so runHost's
    // message loop ends without any input.
    engine.renderAndCloseOnRedraw = true;
    EXPECT_EQ(runHost(engine, std::make_shared<WindowsPlatformServices>()), 0);
    const std::string text = log.text();
    const char *steps[] = {"  runner: starting\n", "  runner: window created 932x685\n",
                           "  engine: first frame, waiting for ", "  runner: message loop finished, exiting\n"};
    // Each search starts at the previous match, so the steps must appear in this order.
    std::size_t at = 0;
    for (const char *step : steps) {
        const auto found = text.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << text;
        at = found;
    }
    // The data folder must be a directory named data beside the running executable.
    const fs::path data(engine.lastProject.dataFolder);
    EXPECT_EQ(data.filename(), L"data");
    EXPECT_EQ(fs::path(ownExecutablePathW()).parent_path(), data.parent_path());
    EXPECT_EQ(engine.record.controllersDestroyed, 1);
    // The class is gone after runHost returns, so the window was destroyed and its class released.
    EXPECT_FALSE(classRegistered()) << "no window is left";
}

TEST(HostEntry, ExitsWithOneWhenTheWindowCannotBeCreated) {
    LogFile log;
    TestEngine engine;
    // An engine that never starts makes window creation fail, and runHost must return 1.
    engine.startsEngine = false;
    EXPECT_EQ(runHost(engine, std::make_shared<WindowsPlatformServices>()), 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("  runner: starting\n"), std::string::npos);
    EXPECT_NE(text.find("  engine: controller setup failed\n"), std::string::npos);
    EXPECT_NE(text.find("  runner: window creation failed, error "), std::string::npos) << text;
    // The created-window line must not appear when creation fails.
    EXPECT_EQ(text.find("window created"), std::string::npos);
}
