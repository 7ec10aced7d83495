#pragma once

#include "engine_embedding.h"
#include "win32_window.h"

#include "common/nimbra_platform_handler.h"

#include <array>
#include <memory>

namespace nimbra::host::win {

// The engine's plug-ins, registered in this order when the content is created.
inline constexpr std::array<std::string_view, 10> kEnginePlugins = {
    "DeepLinks",     "Connectivity", "FirebaseCore", "NativeAlerts", "SecureStorage",
    "Permissions",   "ScreenInfo",   "Share",        "UrlLauncher",  "WindowManager",
};
// The registrar of the host's own platform channel handler.
inline constexpr std::string_view kPlatformHandlerRegistrar = "NimbraPlatformHandler";

// Identifier and delay of the window timer that shows the window when the application
// has not done so 45 seconds after the first frame.
inline constexpr UINT_PTR kShowFallbackTimer = 1;
inline constexpr UINT kShowFallbackMs = 45000;

// The host's window: the engine's view as its content, the plug-ins and the platform
// channel registered on the engine. It stays hidden until the application shows it.
class MainWindow : public Win32Window {
public:
    MainWindow(EngineEmbedding &engine, EngineProject project, std::shared_ptr<PlatformServices> services);
    ~MainWindow() override;

    EngineViewController *viewController() const { return controller_.get(); }

protected:
    LRESULT MessageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;
    bool OnCreate() override;
    void OnDestroy() override;

private:
    EngineEmbedding &engine_;
    EngineProject project_;
    std::shared_ptr<PlatformServices> services_;
    // Declared before the controller: the messenger's handler refers to it.
    std::unique_ptr<NimbraPlatformHandler> handler_;
    std::unique_ptr<EngineViewController> controller_;
};

}  // namespace nimbra::host::win
