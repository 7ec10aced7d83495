#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>

class QWidget;

namespace nimbra {

class App;
struct AppDependencies;

// What the engine offers the application around frames.
struct FrameHooks {
    std::function<void()> scheduleFrame;
    std::function<void(std::function<void()>)> addNextFrameCallback;
    // The native handle of the host's top-level window. On Windows the host's own window
    // holds the view as a child, and the application places and closes that window.
    std::uintptr_t topLevelWindow = 0;
};

// The window steps of the start, after the shell services are up: restore the window's
// place and size (or centre it at the default size), arm the reveal (core ready or 30 s),
// resolve the theme and put the root view into the engine's view. The window stays hidden
// until the reveal. Returns the root view (owned by the view).
QCoro::Task<App *> runApp(AppDependencies dependencies, QWidget *view, FrameHooks frames);

}  // namespace nimbra
