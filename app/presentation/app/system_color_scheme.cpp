/*
 * Merges the platform and palette sources into one dark-mode answer and emits changed(dark) only
 * when a notice from either source flips it.
 */
#include "presentation/app/system_color_scheme.h"

#include "presentation/app/color_scheme_source.h"
#include "presentation/app/palette_color_scheme.h"

#include <QCoreApplication>
#include <QPointer>

namespace nimbra {

SystemColorScheme::SystemColorScheme(QObject *parent)
    : QObject(parent), platform_(makePlatformColorScheme()), palette_(new PaletteColorScheme(this)) {
    if (platform_) connect(platform_.get(), &ColorSchemeSource::changed, this, &SystemColorScheme::reconsider);
    connect(palette_, &ColorSchemeSource::changed, this, &SystemColorScheme::reconsider);
    // last_ starts at the current answer, so later notices emit only on a real flip.
    last_ = isDark();
}

SystemColorScheme::~SystemColorScheme() = default;

SystemColorScheme &SystemColorScheme::instance() {
    // QPointer clears itself if the instance is deleted, and the next call makes a new one.
    static QPointer<SystemColorScheme> current;
    if (!current) current = new SystemColorScheme(QCoreApplication::instance());
    return *current;
}

bool SystemColorScheme::isDark() {
    const QByteArray forced = qgetenv("NIMBRA_SYSTEM_THEME");
    if (forced == "dark") return true;
    if (forced == "light") return false;
    if (platform_) {
        if (const std::optional<bool> dark = platform_->prefersDark()) return *dark;
    }
    // With no platform answer, the palette decides, and dark is assumed when it cannot tell.
    return palette_->prefersDark().value_or(true);
}

void SystemColorScheme::reconsider() {
    const bool dark = isDark();
    if (dark == last_) return;
    last_ = dark;
    Q_EMIT changed(dark);
}

}  // namespace nimbra
