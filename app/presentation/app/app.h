#pragma once

#include "core/utils/subscription.h"
#include "presentation/app/app_dependencies.h"
#include "presentation/theme/app_theme.h"

#include <QWidget>

#include <memory>

namespace nimbra {

class AbstractWindowManager;
class AppBloc;
class AppLifecycleObserver;
class AppNavigator;
class ThemeController;
class ThemeListener;
class CloseRequestHandler;
class ConnectionDropNotifier;
class WindowBoundsKeeper;
class WindowRevealer;

// The root view: fills the engine's view, creates the application controller (which
// brings the core up), holds the one navigator (its first screen is the splash; every
// screen gets the context with this controller's state), applies and follows the theme,
// reports the application's life-cycle, keeps the window's bounds and answers the
// window's close requests.
class App final : public QWidget {
    Q_OBJECT
public:
    App(AppDependencies dependencies, AbstractWindowManager *window, AppTheme initialTheme, QWidget *parent = nullptr);
    ~App() override;

    const AppTheme &initialTheme() const { return initialTheme_; }
    CloseRequestHandler &closeHandler() { return *close_; }
    AppBloc &bloc() { return *bloc_; }
    AppNavigator &navigator() { return *navigator_; }
    ThemeController &themeController() { return *theme_; }
    // The start's reveal logic lives as long as the root view.
    void keepRevealer(std::unique_ptr<WindowRevealer> revealer);
    WindowRevealer *revealer() const { return revealer_.get(); }

private:
    AppTheme initialTheme_;
    std::unique_ptr<WindowBoundsKeeper> bounds_;
    std::unique_ptr<CloseRequestHandler> close_;
    std::unique_ptr<ConnectionDropNotifier> dropNotifier_;
    std::unique_ptr<AppBloc> bloc_;
    std::unique_ptr<WindowRevealer> revealer_;
    std::unique_ptr<ThemeController> theme_;
    AppNavigator *navigator_ = nullptr;
    ThemeListener *themeListener_ = nullptr;
    AppLifecycleObserver *lifecycle_ = nullptr;
    Subscription stateSubscription_;
    Subscription localeSubscription_;
};

}  // namespace nimbra
