#pragma once

#include <QUrl>

#include <functional>

namespace nimbra {

// Opens links in the system browser (the support chat, the service's website). Tests put
// their own opener in place so that no browser starts.
class UrlLauncher {
public:
    using Opener = std::function<bool(const QUrl &)>;

    static bool open(const QUrl &url);
    // Replaces the opener; an empty one goes back to QDesktopServices.
    static void setOpener(Opener opener);
};

}  // namespace nimbra
