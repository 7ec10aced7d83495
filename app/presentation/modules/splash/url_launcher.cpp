/*
 * Opens a URL through a replaceable function held in a function-local static, falling back to the
 * system handler when none is set.
 */
#include "presentation/modules/splash/url_launcher.h"

#include <QDesktopServices>

namespace nimbra {

namespace {
UrlLauncher::Opener &opener() {
    static UrlLauncher::Opener current;
    return current;
}
}  // namespace

bool UrlLauncher::open(const QUrl &url) {
    if (!url.isValid() || url.isEmpty()) return false;
    if (opener()) return opener()(url);
    return QDesktopServices::openUrl(url);
}

void UrlLauncher::setOpener(Opener replacement) { opener() = std::move(replacement); }

}  // namespace nimbra
