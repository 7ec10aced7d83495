#pragma once

namespace nimbra::screenshots {

class ScreenshotRunner;

// The feedback screen: empty, with a malformed address, sending, and sent with its toast.
void addFeedbackScreensGallery(ScreenshotRunner &runner);

}  // namespace nimbra::screenshots
