/*
 * Paints the illustrated backdrops: a three-stop vertical gradient from the theme colours, a
 * radial glow placed by backdrop kind, then that backdrop's artwork fetched from Art at the device
 * pixel ratio. paintBackdrop takes its colours as an argument, so it can paint into any QPainter;
 * the GradientBackground widget only calls it for its own rect with the current theme colours. The
 * static rect helpers are the ones paintBackdrop uses to place the pictures, so layouts that steer
 * clear of them stay in step with what is painted.
 */
#include "presentation/design_system/gradient_background.h"

#include "presentation/design_system/art.h"
#include "presentation/design_system/painting.h"
#include "presentation/theme/theme_controller.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

namespace nimbra {

namespace {
const QString planetImage = QStringLiteral("planet.svg");
const QString activationImage = QStringLiteral("activation.svg");
const QString backdropImage = QStringLiteral("activation_backdrop.svg");

// Art renders the pixmap at the target size for this device pixel ratio, so it is drawn at the
// target's corner without further scaling; a null pixmap draws nothing.
void drawArt(QPainter &painter, const QString &name, const QRectF &target) {
    // A painter without a device falls back to a ratio of 1.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = Art::pixmap(name, target.size(), dpr);
    if (!pixmap.isNull()) painter.drawPixmap(target.topLeft(), pixmap);
}
}  // namespace

QRectF GradientBackground::planetRect(const QSizeF &size) {
    // The side is the least of 78 % of the width, 40 % of the height and 420. Example: 400 by 800
    // gives min(312, 320, 420) = 312, placed at x = 44, y = 152.
    const double side = std::min({size.width() * 0.78, size.height() * 0.40, 420.0});
    return QRectF((size.width() - side) / 2, size.height() * 0.19, side, side);
}

QRectF GradientBackground::activationIllustrationRect(const QSizeF &size) {
    // Shorter side minus 40, never negative, anchored at the top-right. Example: 800 by 600 gives
    // a 560 square at x = 240, y = 0.
    const double side = std::max(0.0, std::min(size.width(), size.height()) - 40);
    return QRectF(size.width() - side, 0, side, side);
}

void paintBackdrop(QPainter &painter, const QRectF &rect, Backdrop backdrop, const AppColors &c) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient base(rect.topLeft(), rect.bottomLeft());
    base.setColorAt(0, c.gradientTop);
    // The middle stop sits at 42 % of the height rather than halfway.
    base.setColorAt(0.42, c.gradientMiddle);
    base.setColorAt(1, c.gradientBottom);
    painter.fillRect(rect, base);

    // A warm glow behind where the pictures sit.
    const QPointF glowCenter = backdrop == Backdrop::activation ? QPointF(rect.right() - rect.width() * 0.15, rect.top() + rect.height() * 0.12)
                                                                : QPointF(rect.center().x(), rect.top() + rect.height() * 0.30);
    // The glow reaches 55 % of the longer side and fades to a fully transparent version of the
    // same colour.
    const double glowRadius = std::max(rect.width(), rect.height()) * 0.55;
    QRadialGradient glow(glowCenter, glowRadius);
    glow.setColorAt(0, c.gradientGlow);
    glow.setColorAt(1, withAlpha(c.gradientGlow, 0));
    painter.fillRect(rect, glow);

    switch (backdrop) {
    case Backdrop::plain: break;
    // The helpers work from the size alone, so their rectangles are shifted to the rect's own
    // origin.
    case Backdrop::planet: drawArt(painter, planetImage, GradientBackground::planetRect(rect.size()).translated(rect.topLeft())); break;
    case Backdrop::activation: {
        // Only the light theme gets the cover picture and veil; the dark theme shows just the
        // illustration.
        if (!c.isDark) {
            // Cover the whole area with the picture, then veil it.
            const QSizeF natural = Art::naturalSize(backdropImage);
            if (!natural.isEmpty()) {
                // Scaled to cover the whole area while keeping its proportions, then centred.
                // Example: a 100 by 50 picture in a 400 by 400 rect becomes 800 by 400, starting
                // 200 pixels left of the rect.
                const QSizeF cover = natural.scaled(rect.size(), Qt::KeepAspectRatioByExpanding);
                const QRectF target(rect.center().x() - cover.width() / 2, rect.center().y() - cover.height() / 2, cover.width(), cover.height());
                // The clip keeps the overflow of the covering picture inside the rect; it is
                // lifted before the illustration is drawn.
                painter.setClipRect(rect);
                drawArt(painter, backdropImage, target);
                painter.setClipping(false);
            }
            // A white veil at 45 % opacity, alpha 115, over the picture.
            painter.fillRect(rect, QColor(255, 255, 255, qRound(0.45 * 255)));
        }
        drawArt(painter, activationImage, GradientBackground::activationIllustrationRect(rect.size()).translated(rect.topLeft()));
        break;
    }
    }
    painter.restore();
}

GradientBackground::GradientBackground(Backdrop backdrop, QWidget *parent) : QWidget(parent), backdrop_(backdrop) {
    // paintBackdrop fills the whole rect, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    repaintOnThemeChange(this);
}

void GradientBackground::setBackdrop(Backdrop backdrop) {
    backdrop_ = backdrop;
    update();
}

void GradientBackground::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    paintBackdrop(painter, QRectF(rect()), backdrop_, themeColors());
}

}  // namespace nimbra
