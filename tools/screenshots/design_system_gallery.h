#pragma once

namespace nimbra::screenshots {

class ScreenshotRunner;

// The design system's pages: every shared widget, each overlay open, the backdrops.
void addDesignSystemGallery(ScreenshotRunner &runner);

}  // namespace nimbra::screenshots
