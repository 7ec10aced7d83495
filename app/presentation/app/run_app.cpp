/*
 * Runs the window steps of the start as a coroutine. It picks the window manager, then awaits the
 * saved bounds, the maximized flag and the stored theme from preferences, one after another. Only
 * then does it build the App and dock it in the engine's view. The revealer is made before the App
 * and handed to it, so it lives on with the root view. Termination handling is installed only once
 * the App exists.
 */
#include "presentation/app/run_app.h"

#include "core/event_bus/event_bus.h"
#include "core/preferences/preferences.h"
#include "core/utils/startup_trace.h"
#include "presentation/app/app.h"
#include "presentation/app/system_theme.h"
#include "presentation/app/termination_signals.h"
#include "presentation/app/window_bounds_keeper.h"
#include "presentation/app/window_manager.h"
#include "presentation/app/window_reveal.h"
#if defined(Q_OS_WIN)
#include "presentation/app/platform/windows/host_window_manager.h"
#endif
#include "core/constants/app_paths.h"
#include "core/localization/app_localization.h"
#include "presentation/design_system/app_style.h"
#include "presentation/design_system/typography.h"

#include <QLayout>
#include <QVBoxLayout>
#include <QWidget>

namespace nimbra {

namespace {
constexpr QSizeF kDefaultSize(932, 685);
constexpr QSizeF kMinimumSize(326, 543);
}  // namespace

QCoro::Task<App *> runApp(AppDependencies dependencies, QWidget *view, FrameHooks frames) {
    startupTrace(QStringLiteral("main: window manager init"));
    auto preferences = dependencies.context.preferences;
    QWidget *top = view->window();
    // One window manager for the process, owned by the view's top-level widget.
    AbstractWindowManager *window = nullptr;
#if defined(Q_OS_WIN)
    // The host manager is used only on Windows, when the host passed a top-level handle other than
    // the Qt top-level's own winId, so the view sits as a child of the host's window; otherwise
    // Qt's window is managed.
    if (frames.topLevelWindow && frames.topLevelWindow != static_cast<std::uintptr_t>(top->winId()))
        window = new HostWindowManager(frames.topLevelWindow, top);
#endif
    if (!window) window = new QtWindowManager(top, top);

    auto savedTask = preferences->windowBounds();
    const std::optional<WindowBounds> saved = co_await std::move(savedTask);
    // Saved bounds are checked against the displays present now; when restorableBounds gives
    // nothing, the window is centred at the default 932 by 685.
    const std::optional<QRectF> restored = restorableBounds(saved, currentDisplays());
    auto maximizedTask = preferences->windowMaximized();
    const bool maximized = co_await std::move(maximizedTask);

    window->setMinimumSize(kMinimumSize);
    // The title is the translation of "appTitle", in the language in use.
    auto texts = dependencies.context.texts;
    window->setTitle(texts->tr(QStringLiteral("appTitle")));
    if (restored)
        window->setBounds(*restored);
    else
        window->centre(kDefaultSize);

    // The revealer takes the maximized flag now and is what shows the window later; nothing in
    // this function shows it.
    auto revealer = std::make_unique<WindowRevealer>(window, *dependencies.context.bus, *dependencies.context.scheduler,
                                                     maximized);
    Typography::loadApplicationFonts(AppPaths::assetsDir());
    AppStyle::install();

    auto themeTask = preferences->currentTheme();
    const std::optional<ThemeType> storedTheme = co_await std::move(themeTask);
    // resolve combines the stored choice, which may be absent, with the system's dark mode read
    // now; that call also makes the shared SystemColorScheme on first use.
    const AppTheme theme = AppTheme::resolve(storedTheme, systemIsDark());
    startupTrace(QStringLiteral("main: theme resolved, calling runApp"));

    if (frames.addNextFrameCallback) frames.addNextFrameCallback([] { startupTrace(QStringLiteral("first frame rendered")); });
    auto *app = new App(std::move(dependencies), window, theme, view);
    app->keepRevealer(std::move(revealer));
    // From here a SIGTERM or Ctrl-C ends the run as a confirmed close would.
    TerminationSignals::instance().install();
    // The engine's view may come without a layout, so a margin-less vertical one is made for the
    // App to fill.
    if (!view->layout()) {
        auto *layout = new QVBoxLayout(view);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    view->layout()->addWidget(app);
    // A frame is requested after the App is added, so the first frame includes it; the callback
    // set above traces when that frame renders.
    if (frames.scheduleFrame) frames.scheduleFrame();
    co_return app;
}

}  // namespace nimbra
