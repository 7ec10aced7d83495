#pragma once

#include <QPixmap>
#include <QSizeF>
#include <QString>
#include <QStringList>

namespace nimbra {

// The pictures shipped under assets/images (SVG illustrations, PNG flags), rendered
// for the screen's pixel ratio and cached. Names are relative to assets/images, for
// example "planet.svg" or "countries/de.png".
class Art {
public:
    // The picture fitted into `logicalSize` (aspect kept, centred) at `dpr`; a null
    // pixmap when it is missing or unreadable (the name is then listed in failures()).
    static QPixmap pixmap(const QString &name, const QSizeF &logicalSize, qreal dpr);
    // The picture's own size (an SVG's view box); empty when missing.
    static QSizeF naturalSize(const QString &name);
    // Whether the picture is there and readable; a missing one is not noted as a failure.
    static bool exists(const QString &name);
    static QString filePath(const QString &name);

    // Every name that failed to load since the start or the last clearFailures().
    static QStringList failures();
    static void clearFailures();
    // Drops cached renderings, for example after the assets folder changed.
    static void clearCache();
};

}  // namespace nimbra
