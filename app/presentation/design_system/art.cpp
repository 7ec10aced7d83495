#include "presentation/design_system/art.h"

#include "core/constants/app_paths.h"

#include <QCache>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#if NIMBRA_HAS_QT_SVG
#include <QSvgRenderer>
#endif

#include <memory>
#include <optional>

namespace nimbra {

namespace {

// Without Qt SVG (the Windows build) an illustration "x.svg" ships as "x@1x.png",
// "x@2x.png" and "x@3x.png", rendered from it at build time (tools/svg_to_png). The 1x
// picture stands for the SVG and gives its size; each rendering starts from the smallest
// picture that is big enough.
struct Rasters {
    QSizeF natural;
    QList<QImage> images;  // by ascending size
};

struct Store {
    // Sources: a parsed SVG (or its rasters) or a decoded image per name, kept for the
    // process.
#if NIMBRA_HAS_QT_SVG
    QHash<QString, std::shared_ptr<QSvgRenderer>> svgs;
#endif
    QHash<QString, Rasters> rasters;
    QHash<QString, QImage> images;
    QHash<QString, bool> missing;
    QHash<QString, bool> absent;  // names asked about with exists() and not there
    // Renderings per name, size and pixel ratio; bounded by the pixels they hold.
    QCache<QString, QPixmap> renderings{64 * 1024 * 1024 / 4};
    QStringList failures;
};

Store &store() {
    static Store *s = new Store();
    return *s;
}

bool isSvg(const QString &name) { return name.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive); }

QImage premultiplied(const QImage &image) { return image.convertToFormat(QImage::Format_ARGB32_Premultiplied); }

bool isLoaded(const Store &s, const QString &name) {
#if NIMBRA_HAS_QT_SVG
    if (s.svgs.contains(name)) return true;
#endif
    return s.rasters.contains(name) || s.images.contains(name);
}

#if !NIMBRA_HAS_QT_SVG
constexpr int kRasterScales[] = {1, 2, 3};

// "x.svg" -> "x@<scale>x.png", beside it.
QString rasterPath(const QString &svgPath, int scale) {
    return svgPath.left(svgPath.size() - 4) + QLatin1Char('@') + QString::number(scale) + QStringLiteral("x.png");
}
#endif

// Where the picture comes from on disk: the SVG itself, or without Qt SVG its 1x raster.
QString sourcePath(const QString &name) {
    const QString path = Art::filePath(name);
#if NIMBRA_HAS_QT_SVG
    return path;
#else
    return isSvg(name) ? rasterPath(path, 1) : path;
#endif
}

#if !NIMBRA_HAS_QT_SVG
std::optional<Rasters> readRasters(const QString &svgPath) {
    Rasters rasters;
    for (const int scale : kRasterScales) {
        QImage image = QImageReader(rasterPath(svgPath, scale)).read();
        if (image.isNull()) continue;
        // The reader takes "@2x" in the name for a pixel ratio; here it is only a source
        // of pixels, drawn at the size asked for.
        image.setDevicePixelRatio(1);
        if (scale == 1) rasters.natural = QSizeF(image.size());
        rasters.images.append(premultiplied(image));
    }
    if (rasters.natural.isEmpty()) return std::nullopt;
    return rasters;
}
#endif

void noteFailure(const QString &name) {
    Store &s = store();
    s.missing.insert(name, true);
    if (!s.failures.contains(name)) s.failures.append(name);
}

// Loads the source of `name` once; false when it is missing or unreadable.
bool load(const QString &name) {
    Store &s = store();
    if (s.missing.contains(name)) return false;
    if (isLoaded(s, name)) return true;
    const QString path = Art::filePath(name);
    if (!QFileInfo::exists(sourcePath(name))) {
        noteFailure(name);
        return false;
    }
    if (isSvg(name)) {
#if NIMBRA_HAS_QT_SVG
        auto renderer = std::make_shared<QSvgRenderer>(path);
        if (!renderer->isValid()) {
            noteFailure(name);
            return false;
        }
        renderer->setAspectRatioMode(Qt::KeepAspectRatio);
        s.svgs.insert(name, std::move(renderer));
#else
        std::optional<Rasters> rasters = readRasters(path);
        if (!rasters) {
            noteFailure(name);
            return false;
        }
        s.rasters.insert(name, std::move(*rasters));
#endif
        return true;
    }
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull()) {
        noteFailure(name);
        return false;
    }
    s.images.insert(name, premultiplied(image));
    return true;
}

// The decoded picture to scale from: for rasters the smallest at least as big as `size`.
const QImage &sourceFor(Store &s, const QString &name, const QSizeF &size) {
    if (auto it = s.rasters.find(name); it != s.rasters.end()) {
        for (const QImage &image : it->images) {
            if (image.width() >= size.width() && image.height() >= size.height()) return image;
        }
        return it->images.constLast();
    }
    return s.images[name];
}

}  // namespace

QString Art::filePath(const QString &name) { return AppPaths::assetsDir() + QStringLiteral("/images/") + name; }

bool Art::exists(const QString &name) {
    // Asking is no failure: a missing file is an answer (flags fall back on it).
    Store &s = store();
    if (isLoaded(s, name)) return true;
    if (s.absent.contains(name)) return false;
    if (!QFileInfo::exists(sourcePath(name))) {
        s.absent.insert(name, true);
        return false;
    }
    return load(name);
}

QSizeF Art::naturalSize(const QString &name) {
    if (!load(name)) return {};
    Store &s = store();
#if NIMBRA_HAS_QT_SVG
    if (auto it = s.svgs.find(name); it != s.svgs.end()) return (*it)->viewBoxF().size();
#endif
    if (auto it = s.rasters.find(name); it != s.rasters.end()) return it->natural;
    return s.images.value(name).size();
}

QPixmap Art::pixmap(const QString &name, const QSizeF &logicalSize, qreal dpr) {
    if (logicalSize.isEmpty() || !load(name)) return {};
    const QSize pixels = (logicalSize * dpr).toSize();
    if (pixels.isEmpty()) return {};
    const QString key = name + QLatin1Char('@') + QString::number(pixels.width()) + QLatin1Char('x') +
                        QString::number(pixels.height());
    Store &s = store();
    if (QPixmap *cached = s.renderings.object(key)) return *cached;

    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QSizeF natural = naturalSize(name);
    QSizeF fitted = natural.scaled(QSizeF(pixels), Qt::KeepAspectRatio);
    const QRectF target(QPointF((pixels.width() - fitted.width()) / 2, (pixels.height() - fitted.height()) / 2), fitted);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
#if NIMBRA_HAS_QT_SVG
        if (auto it = s.svgs.find(name); it != s.svgs.end()) {
            (*it)->render(&painter, target);
        } else
#endif
        {
            const QImage &source = sourceFor(s, name, target.size());
            // Downscale in one smooth step from the source; avoids blur from repeated scaling.
            const QImage scaled = source.scaled(target.size().toSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
            painter.drawImage(target.topLeft(), scaled);
        }
    }
    auto *result = new QPixmap(QPixmap::fromImage(std::move(image)));
    result->setDevicePixelRatio(dpr);
    const QPixmap copy = *result;
    s.renderings.insert(key, result, pixels.width() * pixels.height());
    return copy;
}

QStringList Art::failures() { return store().failures; }

void Art::clearFailures() { store().failures.clear(); }

void Art::clearCache() {
    Store &s = store();
#if NIMBRA_HAS_QT_SVG
    s.svgs.clear();
#endif
    s.rasters.clear();
    s.images.clear();
    s.missing.clear();
    s.absent.clear();
    s.renderings.clear();
}

}  // namespace nimbra
