/*
 * Maps country codes to flag pictures and paints them as clipped discs. resolveFlag checks that
 * the asset exists; otherwise it returns the default FlagPicture, whose kind is the app icon.
 * paintRoundedFlag fills a background, draws an override image, the country picture or the theme's
 * app icon, and finishes with a hairline ring. RoundedFlag stores the resolved picture and an
 * optional image and paints through that same function.
 */
#include "presentation/design_system/rounded_flag.h"

#include "presentation/design_system/art.h"
#include "presentation/design_system/painting.h"
#include "presentation/theme/theme_controller.h"

#include <QPainter>
#include <QPainterPath>

namespace nimbra {

FlagPicture resolveFlag(const QString &countryCode) {
    const QString code = countryCode.trimmed().toLower();
    // An empty code and "unknown" return the default, the app icon, without looking up assets.
    if (code.isEmpty() || code == QStringLiteral("unknown")) return {};
    const QString image = QStringLiteral("countries/") + code + QStringLiteral(".png");
    // A code with no picture also falls back to the app icon.
    if (!Art::exists(image)) return {};
    FlagPicture flag{FlagPicture::Kind::country, image, std::nullopt};
    if (code == QStringLiteral("eu")) flag.background = QColor::fromRgba(0xFF003399);
    return flag;
}

QString appIconImage(bool dark) {
    return dark ? QStringLiteral("app_icon_dark.svg") : QStringLiteral("app_icon_light.svg");
}

void paintRoundedFlag(QPainter &painter, const QRectF &rect, const FlagPicture &flag, const AppColors &colors,
                      const QImage &override) {
    // The disc uses the shorter side, centred, so a 40×30 rect gives a 30 pixel disc.
    const double side = std::min(rect.width(), rect.height());
    if (side <= 0) return;
    const QRectF disc(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    // The device pixel ratio goes to Art::pixmap along with the target size.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addEllipse(disc);
    painter.setClipPath(clip);
    // The background shows through transparent parts of the picture and stays visible if no pixmap
    // loads.
    painter.fillRect(disc, flag.background.value_or(colors.surfaceHover));
    if (!override.isNull()) {
        // Cover the disc, cropping the longer side.
        const QSizeF cover = QSizeF(override.size()).scaled(disc.size(), Qt::KeepAspectRatioByExpanding);
        painter.drawImage(QRectF(disc.center().x() - cover.width() / 2, disc.center().y() - cover.height() / 2,
                                 cover.width(), cover.height()),
                          override);
    } else {
        const QString image = flag.kind == FlagPicture::Kind::country ? flag.image : appIconImage(colors.isDark);
        // The icon's rounded square is drawn a little larger so its corners fall outside the disc.
        const QRectF target = flag.kind == FlagPicture::Kind::country ? disc : disc.adjusted(-side * 0.08, -side * 0.08, side * 0.08, side * 0.08);
        const QPixmap pixmap = Art::pixmap(image, target.size(), dpr);
        // A null pixmap leaves only the background.
        if (!pixmap.isNull()) painter.drawPixmap(target.topLeft(), pixmap);
    }
    // Clipping is turned off so the edge stroke is not cut in half by the disc's own clip.
    painter.setClipping(false);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withAlpha(colors.isDark ? QColor(255, 255, 255) : QColor(0, 0, 0), colors.isDark ? 0.14 : 0.10), 1));
    // The half-pixel inset keeps the 1 pixel stroke inside the disc and crisp.
    painter.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.restore();
}

RoundedFlag::RoundedFlag(int size, QWidget *parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    repaintOnThemeChange(this);
}

void RoundedFlag::setCountryCode(const QString &code) {
    picture_ = resolveFlag(code);
    // The accessible name is the upper-cased code as given, even when it resolved to the app icon.
    setAccessibleName(code.trimmed().toUpper());
    update();
}

void RoundedFlag::setImage(const QImage &image) {
    image_ = image;
    update();
}

void RoundedFlag::setFlagSize(int size) {
    size_ = size;
    // sizeHint reads size_, so the fixed size and the hint change together.
    setFixedSize(size, size);
    update();
}

void RoundedFlag::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    paintRoundedFlag(painter, QRectF(rect()), picture_, themeColors(), image_);
}

}  // namespace nimbra
