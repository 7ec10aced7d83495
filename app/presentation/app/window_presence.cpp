/*
 * Answers whether the main window is in view by reading visibility and minimised state from its
 * window manager.
 */
#include "presentation/app/window_presence.h"

#include "presentation/app/window_manager.h"

namespace nimbra {

WindowManagerPresence::WindowManagerPresence(AbstractWindowManager *window) : window_(window) {}

bool WindowManagerPresence::isInView() const { return window_ && window_->isVisible() && !window_->isMinimized(); }

}  // namespace nimbra
