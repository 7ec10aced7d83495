#pragma once

namespace nimbra::screenshots {

class ScreenshotRunner;

// The home screen: disconnected, connecting and connected, the account card's warnings,
// the side menu and the onboarding tour; the wide size shows the docked server list.
void addHomeScreensGallery(ScreenshotRunner &runner);

}  // namespace nimbra::screenshots
