#pragma once

#include <QObject>

#include <memory>

namespace nimbra {

class ColorSchemeSource;
class PaletteColorScheme;

// Whether the desktop is in dark mode, read when asked: NIMBRA_SYSTEM_THEME=dark|light
// first (screenshots, tests), then the platform's own setting (the desktop portal's
// "color-scheme" on Linux, "AppsUseLightTheme" on Windows), then the platform's palette.
// changed(dark) fires when the answer flips while the client runs.
class SystemColorScheme final : public QObject {
    Q_OBJECT
public:
    explicit SystemColorScheme(QObject *parent = nullptr);
    ~SystemColorScheme() override;

    // The one the client follows: made at the first call, owned by the application object.
    static SystemColorScheme &instance();

    bool isDark();

Q_SIGNALS:
    void changed(bool dark);

private:
    void reconsider();

    std::unique_ptr<ColorSchemeSource> platform_;
    PaletteColorScheme *palette_ = nullptr;
    bool last_ = true;
};

}  // namespace nimbra
