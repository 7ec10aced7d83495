#pragma once

#include <QObject>

#include <functional>

namespace nimbra {

class SystemColorScheme;

// Follows the desktop's light/dark setting: at start and whenever it changes, tells the
// application controller the system's type, but only while the user's choice is `auto`.
class ThemeListener final : public QObject {
public:
    // `isAuto`: whether the controller's theme type is auto now; `select(dark)`: send
    // SelectThemeEvent(dark or light, from the system). `scheme` outlives the listener.
    ThemeListener(std::function<bool()> isAuto, std::function<void(bool dark)> select, SystemColorScheme &scheme,
                  QObject *parent = nullptr);

    void systemThemeChanged();

private:
    std::function<bool()> isAuto_;
    std::function<void(bool)> select_;
    SystemColorScheme &scheme_;
};

// Turns the application's life-cycle into events: resumed fires OnResumeLifecycleEvent,
// paused (suspended) fires OnPauseLifecycleEvent; inactive and hidden fire nothing.
class AppLifecycleObserver final : public QObject {
public:
    AppLifecycleObserver(std::function<void()> onResume, std::function<void()> onPause, QObject *parent = nullptr);
    void stateChanged(Qt::ApplicationState state);

private:
    std::function<void()> onResume_;
    std::function<void()> onPause_;
};

}  // namespace nimbra
