#include "presentation/design_system/art.h"

#include "core/constants/app_paths.h"

#include <QCache>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>

#include <memory>

namespace nimbra {

namespace {

struct Store {
    // Sources: a parsed SVG or a decoded image per name, kept for the process.
    QHash<QString, std::shared_ptr<QSvgRenderer>> svgs;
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

void noteFailure(const QString &name) {
    Store &s = store();
    s.missing.insert(name, true);
    if (!s.failures.contains(name)) s.failures.append(name);
}

// Loads the source of `name` once; false when it is missing or unreadable.
bool load(const QString &name) {
    Store &s = store();
    if (s.missing.contains(name)) return false;
    if (s.svgs.contains(name) || s.images.contains(name)) return true;
    const QString path = Art::filePath(name);
    if (!QFileInfo::exists(path)) {
        noteFailure(name);
        return false;
    }
    if (isSvg(name)) {
        auto renderer = std::make_shared<QSvgRenderer>(path);
        if (!renderer->isValid()) {
            noteFailure(name);
            return false;
        }
        renderer->setAspectRatioMode(Qt::KeepAspectRatio);
        s.svgs.insert(name, std::move(renderer));
        return true;
    }
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull()) {
        noteFailure(name);
        return false;
    }
    s.images.insert(name, image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    return true;
}

}  // namespace

QString Art::filePath(const QString &name) { return AppPaths::assetsDir() + QStringLiteral("/images/") + name; }

bool Art::exists(const QString &name) {
    // Asking is no failure: a missing file is an answer (flags fall back on it).
    Store &s = store();
    if (s.svgs.contains(name) || s.images.contains(name)) return true;
    if (s.absent.contains(name)) return false;
    if (!QFileInfo::exists(filePath(name))) {
        s.absent.insert(name, true);
        return false;
    }
    return load(name);
}

QSizeF Art::naturalSize(const QString &name) {
    if (!load(name)) return {};
    Store &s = store();
    if (auto it = s.svgs.find(name); it != s.svgs.end()) return (*it)->viewBoxF().size();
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
        if (auto it = s.svgs.find(name); it != s.svgs.end()) {
            (*it)->render(&painter, target);
        } else {
            const QImage &source = s.images[name];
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
    s.svgs.clear();
    s.images.clear();
    s.missing.clear();
    s.absent.clear();
    s.renderings.clear();
}

}  // namespace nimbra
