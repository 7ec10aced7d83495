#include "test_engine.h"

#include <stdexcept>

namespace nimbra::host::win::test {

namespace {

constexpr wchar_t kViewClass[] = L"NimbraTestView";
constexpr UINT kRenderMessage = WM_APP + 1;

LRESULT CALLBACK viewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRenderMessage) {
        // The destructor clears this pointer before destroying the window, so a message arriving
        // late finds null and skips rendering.
        auto *controller = reinterpret_cast<TestViewController *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (controller) controller->renderFrame();
        // The close request is posted even without a controller, so the host's message loop still
        // ends after one frame.
        PostMessageW(GetAncestor(window, GA_ROOT), WM_CLOSE, 0, 0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void registerViewClass() {
    // The static initialiser registers the class once per process; a failed registration only
    // shows later as a failed CreateWindowExW.
    static const bool registered = [] {
        WNDCLASSW viewClass{};
        viewClass.lpfnWndProc = viewProc;
        viewClass.hInstance = GetModuleHandleW(nullptr);
        viewClass.lpszClassName = kViewClass;
        return RegisterClassW(&viewClass) != 0;
    }();
    (void)registered;
}

}  // namespace

void TestMessenger::setMessageHandler(const std::string &channel, MessageHandler handler) {
    // An empty handler removes the channel, so hasHandler then reports false.
    if (handler)
        handlers_[channel] = std::move(handler);
    else
        handlers_.erase(channel);
}

std::vector<std::uint8_t> TestMessenger::send(const std::string &channel, const std::vector<std::uint8_t> &message) {
    const auto it = handlers_.find(channel);
    if (it == handlers_.end()) return {};
    std::vector<std::uint8_t> reply;
    int replies = 0;
    // The handler must answer before it returns: the replies are counted only afterwards, and with
    // several the last bytes would win.
    it->second(message.data(), message.size(), [&](const std::vector<std::uint8_t> &bytes) {
        reply = bytes;
        ++replies;
    });
    if (replies != 1) throw std::logic_error("a message must be answered exactly once");
    return reply;
}

TestViewController::TestViewController(int width, int height, TestEngineRecord &record,
                                       std::map<UINT, LRESULT> intercepted, bool renderOnRedraw, bool hasEngine,
                                       bool hasView)
    : record_(record), intercepted_(std::move(intercepted)), renderOnRedraw_(renderOnRedraw), hasEngine_(hasEngine),
      hasView_(hasView), createdWidth_(width),
      createdHeight_(height) {
    registerViewClass();
    // Parked under the message-only parent until the host adopts it.
    view_ = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(view_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

TestViewController::~TestViewController() {
    // Counted even when the view window is already gone.
    ++record_.controllersDestroyed;
    if (view_ && IsWindow(view_)) {
        SetWindowLongPtrW(view_, GWLP_USERDATA, 0);
        DestroyWindow(view_);
    }
}

EngineMessenger &TestViewController::registrarForPlugin(std::string_view name) {
    record_.registrars.emplace_back(name);
    return messenger_;
}

void TestViewController::forceRedraw() {
    ++record_.redraws;
    // Every redraw is counted; a frame is rendered only when renderOnRedraw is set.
    if (renderOnRedraw_) PostMessageW(view_, kRenderMessage, 0, 0);
}

std::optional<LRESULT> TestViewController::handleTopLevelWindowProc(HWND, UINT message, WPARAM, LPARAM) {
    const auto it = intercepted_.find(message);
    if (it == intercepted_.end()) return std::nullopt;
    return it->second;
}

void TestViewController::renderFrame() {
    if (!nextFrame_) return;
    // Moved out and cleared before the call, so each callback runs at most once and may set its
    // successor.
    auto callback = std::move(nextFrame_);
    nextFrame_ = nullptr;
    callback();
}

std::unique_ptr<EngineViewController> TestEngine::createViewController(int width, int height,
                                                                       const EngineProject &project, HWND parent) {
    lastProject = project;
    lastParent = parent;
    auto controller = std::make_unique<TestViewController>(width, height, record, intercepted, renderAndCloseOnRedraw,
                                                           startsEngine, makesView);
    // Only an observer: the caller owns the controller, and this pointer dangles once it is
    // destroyed.
    last = controller.get();
    return controller;
}

}  // namespace nimbra::host::win::test
