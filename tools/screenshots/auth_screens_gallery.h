#pragma once

namespace nimbra::screenshots {

class ScreenshotRunner;

// The splash, code-entry and activation screens (loading, success and error).
void addAuthScreensGallery(ScreenshotRunner &runner);

}  // namespace nimbra::screenshots
