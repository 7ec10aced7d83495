/*
 * Draws the connect button as a circle centred in a square widget. setPicture keeps the previous
 * picture, and paintEvent cross-fades by painting the old and the new picture with complementary
 * opacities taken from fade_. press_ follows the pressed and released signals to shrink the disc
 * slightly, while hover enlarges it a little. The busy pulse and the arc's rotation come from
 * Ticker::phase, so they move with the ticker's clock rather than with any animation owned here.
 */
#include "presentation/design_system/connect_button.h"

#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/icons.h"
#include "presentation/design_system/painting.h"
#include "presentation/theme/theme_controller.h"

#include <QPainter>
#include <QRadialGradient>

#include <cmath>
#include <numbers>

namespace nimbra {

ConnectButton::ConnectButton(QWidget *parent) : PaintedButton(parent), fade_(motion::fast, QEasingCurve::InOutQuad), press_(motion::fast) {
    // Starting at 1 means the first paint shows only the current picture.
    fade_.jumpTo(1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(tr("Connect"));
    setScale(1.0);
    connect(&fade_, &Animation::valueChanged, this, [this] { update(); });
    connect(&press_, &Animation::valueChanged, this, [this] { update(); });
    connect(this, &QAbstractButton::pressed, this, [this] { press_.animateTo(1); });
    connect(this, &QAbstractButton::released, this, [this] { press_.animateTo(0); });
}

void ConnectButton::setPicture(ConnectPicture picture) {
    if (picture == picture_) return;
    previous_ = picture_;
    picture_ = picture;
    // Entering or leaving busy is passed on to PaintedButton's busy state.
    setBusy(picture == ConnectPicture::busy);
    // While hidden, the fade is skipped, so the button shows the new picture as soon as it
    // appears.
    if (isVisible()) {
        fade_.jumpTo(0);
        fade_.animateTo(1);
    } else {
        fade_.jumpTo(1);
    }
    update();
}

void ConnectButton::setScale(double scale) {
    // For example, with the 180-pixel button, a scale of 0.5 gives 90 by 90 pixels, and a scale of
    // 0.2 is raised to 0.3, giving 54 pixels.
    scale_ = std::clamp(scale, 0.3, 1.0);
    const QSize size = sizeHint();
    // The fixed size stops layouts from stretching the circle out of the size that setScale chose.
    setFixedSize(size);
    updateGeometry();
}

QSize ConnectButton::sizeHint() const {
    const int side = int(std::lround(tokens::connectButtonSize * scale_));
    return {side, side};
}

void ConnectButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    const QRectF area((width() - side) / 2, (height() - side) / 2, side, side);
    const double t = fade_.value();
    // During a fade, the old picture is drawn at 1 − t under the new one at t; once t reaches 1,
    // the old picture is skipped.
    if (t < 1.0) {
        painter.setOpacity(1.0 - t);
        paintPicture(painter, previous_, area);
    }
    painter.setOpacity(t);
    paintPicture(painter, picture_, area);
    painter.setOpacity(1.0);
    if (showsFocus()) {
        // The disc reaches at most about 0.325 of the side, so the ring lies about 6 pixels
        // outside it. For a 180-pixel side, the disc radius is 57.6 and the ring radius is 65.4.
        const double r = side * 0.33 + 6;
        painter.setPen(QPen(themeColors().focusRing, tokens::focusRingWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(area.center(), r, r);
    }
}

void ConnectButton::paintPicture(QPainter &painter, ConnectPicture picture, const QRectF &area) {
    const AppColors &c = themeColors();
    const QPointF center = area.center();
    const double R = area.width() / 2;
    const double hover = hoverProgress();
    const double press = press_.value();
    // The disc takes 64 % of the radius; a full press shrinks it by 3 % and full hover grows it by
    // 1.5 %. For R = 90 with both at 1, the disc radius is 57.6 × 0.985 ≈ 56.7.
    const double discR = R * 0.64 * (1.0 - 0.03 * press + 0.015 * hover);
    // The cosine turns the 1600 ms phase into a smooth 0 → 1 → 0 pulse.
    const double pulse = 0.5 - 0.5 * std::cos(Ticker::phase(1600) * 2 * std::numbers::pi);

    // State is saved and restored because paintEvent calls this twice in a row with different
    // opacities.
    painter.save();
    painter.setPen(Qt::NoPen);

    // Halo: soft light around the disc, strongest when connected.
    const double haloStrength = picture == ConnectPicture::on ? 1.0 : picture == ConnectPicture::busy ? 0.45 + 0.35 * pulse : 0.0;
    if (haloStrength > 0) {
        // Before the 0.55 stop the gradient keeps its first colour, but the disc covers that area,
        // so only the fade from 55 % out to the edge shows.
        QRadialGradient glow(center, R);
        glow.setColorAt(0.55, withAlpha(c.accent, 0.42 * haloStrength));
        glow.setColorAt(0.78, withAlpha(c.accent, 0.12 * haloStrength));
        glow.setColorAt(1.0, withAlpha(c.accent, 0.0));
        painter.setBrush(glow);
        painter.drawEllipse(center, R, R);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withAlpha(c.accent, 0.22 * haloStrength), 1.2));
        painter.drawEllipse(center, R * 0.86, R * 0.86);
        painter.setPen(Qt::NoPen);
    } else {
        // Off: two faint guide rings.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withAlpha(c.textSecondary, c.isDark ? 0.16 : 0.18), 1));
        painter.drawEllipse(center, R * 0.82, R * 0.82);
        painter.setPen(QPen(withAlpha(c.textSecondary, c.isDark ? 0.08 : 0.10), 1));
        painter.drawEllipse(center, R * 0.97, R * 0.97);
        painter.setPen(Qt::NoPen);
    }

    // Shadow under the disc.
    paintSoftShadow(painter, QRectF(center.x() - discR, center.y() - discR, 2 * discR, 2 * discR), discR,
                    picture == ConnectPicture::off ? c.shadow : withAlpha(c.accentPressed, 0.55), R * 0.1, QPointF(0, R * 0.05));

    // The disc.
    QRadialGradient disc(QPointF(center.x() - discR * 0.35, center.y() - discR * 0.45), discR * 1.6);
    // The gradient's focus sits up and to the left of the centre, giving each disc a highlight.
    // The branches below set its stops and the glyph colour per picture.
    QColor glyph;
    if (picture == ConnectPicture::off) {
        const QColor top = c.isDark ? mixColors(c.surface, QColor(255, 255, 255), 0.07) : QColor(255, 255, 255);
        const QColor bottom = c.isDark ? c.surface : mixColors(c.surface, c.background, 0.9);
        disc.setColorAt(0, mixColors(top, c.surfaceHover, hover * 0.5));
        disc.setColorAt(1, bottom);
        glyph = c.accent;
    } else if (picture == ConnectPicture::on) {
        disc.setColorAt(0, mixColors(c.accentHover, QColor(255, 255, 255), 0.18 + 0.08 * hover));
        disc.setColorAt(0.5, c.accent);
        disc.setColorAt(1, c.accentPressed);
        glyph = c.onAccent;
    } else {
        const QColor base = c.isDark ? c.surface : QColor(255, 255, 255);
        disc.setColorAt(0, mixColors(base, c.accent, 0.10 + 0.08 * pulse));
        disc.setColorAt(1, mixColors(base, c.accent, 0.22 + 0.10 * pulse));
        glyph = withAlpha(c.accent, 0.7 + 0.3 * pulse);
    }
    painter.setBrush(disc);
    // Only the off disc gets an edge line: a faint white one in dark themes, or the outline colour
    // in light themes.
    const bool outlined = picture == ConnectPicture::off;
    painter.setPen(outlined ? QPen(c.isDark ? withAlpha(QColor(255, 255, 255), 0.08) : c.outline, 1) : Qt::NoPen);
    painter.drawEllipse(center, discR, discR);

    // The busy arc, sweeping round outside the disc.
    if (picture == ConnectPicture::busy) {
        // The arc's track lies at 78 % of the radius, between the disc and the halo's edge, and a
        // faint full ring is drawn beneath the moving arc.
        const double arcR = R * 0.78;
        const QRectF box(center.x() - arcR, center.y() - arcR, 2 * arcR, 2 * arcR);
        // The stroke is never thinner than 2.5 pixels; at R = 90 it is 4.05.
        const double width = std::max(2.5, R * 0.045);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withAlpha(c.accent, 0.16), width));
        painter.drawEllipse(box);
        painter.setPen(QPen(c.accent, width, Qt::SolidLine, Qt::RoundCap));
        const double rotation = Ticker::phase(1100) * 360.0;
        // Angles are in sixteenths of a degree. Subtracting the rotation from 12 o'clock turns the
        // start clockwise, one full turn per 1100 ms. The negative span draws clockwise, spanning
        // 70 to 110 degrees with the pulse.
        painter.drawArc(box, int(std::lround((90 - rotation) * 16)), -int(std::lround((70 + 40 * pulse) * 16)));
    }

    // The power glyph takes 78 % of the disc's radius, so it spans 39 % of the disc's width.
    const double glyphSide = discR * 0.78;
    paintIcon(painter, Icon::power, QRectF(center.x() - glyphSide / 2, center.y() - glyphSide / 2, glyphSide, glyphSide), glyph);
    painter.restore();
}

}  // namespace nimbra
