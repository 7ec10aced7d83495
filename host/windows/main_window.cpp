/*
 * Builds the host window's content. Once the base class has created the native window, it asks the
 * embedding for a view controller sized to the client area, registers the plug-ins and the
 * platform channel, and makes the view the window's child. Messages go to the controller first,
 * then to this class, then to the base. The controller is released in OnDestroy, while the native
 * window still exists.
 */
#include "main_window.h"

#include "common/native_log.h"
#include "common/platform_channel_dispatch.h"

namespace nimbra::host::win {

MainWindow::MainWindow(EngineEmbedding &engine, EngineProject project, std::shared_ptr<PlatformServices> services)
    : engine_(engine), project_(std::move(project)), services_(std::move(services)) {}

// Destroyed here rather than in the base's destructor, so that OnDestroy still reaches
// this class and releases the engine while the window exists.
MainWindow::~MainWindow() { Destroy(); }

bool MainWindow::OnCreate() {
    if (!Win32Window::OnCreate()) return false;
    const RECT frame = GetClientArea();
    controller_ = engine_.createViewController(frame.right - frame.left, frame.bottom - frame.top, project_, GetHandle());
    // Any missing piece fails creation, and Create then returns this false.
    if (!controller_ || !controller_->hasEngine() || !controller_->viewWindow()) {
        NativeLog::process().appendLine("engine: controller setup failed");
        controller_.reset();
        return false;
    }
    for (const std::string_view plugin : kEnginePlugins) controller_->registrarForPlugin(plugin);

    // The handler is made once and kept if the window is created again. The lambda holds its raw
    // pointer, which stays valid because controller_ is destroyed before handler_.
    if (!handler_) handler_ = std::make_unique<NimbraPlatformHandler>(services_);
    NimbraPlatformHandler *handler = handler_.get();
    controller_->registrarForPlugin(kPlatformHandlerRegistrar)
        .setMessageHandler(kPlatformChannel,
                           [handler](const std::uint8_t *data, std::size_t size, const EngineMessenger::Reply &reply) {
                               reply(dispatchPlatformCall(*handler, data, size));
                           });

    SetChildContent(controller_->viewWindow());

    HWND window = GetHandle();
    controller_->setNextFrameCallback([window] {
        NativeLog::process().appendLine(
            "engine: first frame, waiting for the application to show the window");
        // The timer starts from the frame callback, so the 45-second wait counts from the first
        // frame, not from window creation.
        SetTimer(window, kShowFallbackTimer, kShowFallbackMs, nullptr);
    });
    // The first frame comes only when the engine is asked to draw one.
    controller_->forceRedraw();
    return true;
}

void MainWindow::OnDestroy() {
    controller_.reset();
    Win32Window::OnDestroy();
}

LRESULT MainWindow::MessageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    if (controller_) {
        if (const auto result = controller_->handleTopLevelWindowProc(window, message, wparam, lparam)) return *result;
    }
    switch (message) {
        case WM_FONTCHANGE:
            if (controller_) controller_->reloadSystemFonts();
            break;
        case WM_TIMER:
            if (wparam == kShowFallbackTimer) {
                // Killing the timer first makes it fire once. If the application already showed
                // the window, it does nothing more.
                KillTimer(window, kShowFallbackTimer);
                if (IsWindowVisible(window)) return 0;
                NativeLog::process().appendLine(
                    "engine: show fallback fired, the application did not show the window in time");
                Show();
                return 0;
            }
            break;
    }
    return Win32Window::MessageHandler(window, message, wparam, lparam);
}

}  // namespace nimbra::host::win
