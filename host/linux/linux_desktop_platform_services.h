#pragma once

#include "linux_platform_services.h"

class QIcon;
class QString;

namespace nimbra::host {

// LinuxPlatformServices plus what needs a GUI: program icons from the desktop entry or
// the icon theme, and the file dialogs. Needs a QApplication; without one the icon is
// none and the dialogs answer as cancelled.
//
//   NimbraPlatformHandler handler(std::make_shared<LinuxDesktopPlatformServices>());
class LinuxDesktopPlatformServices : public LinuxPlatformServices {
public:
    static constexpr int kIconSize = 48;

    LinuxDesktopPlatformServices() = default;

    std::optional<std::string> iconPngBase64(const std::string &path) override;
    std::optional<std::string> pickExecutable() override;
    std::optional<std::string> pickSavePath(const std::optional<std::string> &suggestedFileName) override;
};

// A desktop entry's Icon value as an icon: an absolute file, else a theme name, else a
// legacy file in <data dir>/pixmaps. Null when none of them exists.
QIcon desktopEntryIcon(const QString &icon);

}  // namespace nimbra::host
