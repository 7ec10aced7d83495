#pragma once

#include <QObject>

#include <memory>
#include <optional>

namespace nimbra {

// One place that knows whether the desktop prefers dark: asked whenever the answer is
// needed, and announcing when it may have changed.
class ColorSchemeSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Dark or light; none without an answer (the source is missing, or has no preference).
    virtual std::optional<bool> prefersDark() = 0;

Q_SIGNALS:
    void changed();
};

// The platform's own setting: the desktop portal on Linux, the registry on Windows.
std::unique_ptr<ColorSchemeSource> makePlatformColorScheme();

}  // namespace nimbra
