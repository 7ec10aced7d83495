/*
 * Paints a round icon-only button from PaintedButton's state: a hover disc whose opacity follows
 * hoverProgress, the icon or, while busy, an accent spinner in its place, and a focus ring. The
 * button is a fixed square, and the icon scales with it in the default 22 to 40 proportion.
 */
#include "presentation/design_system/icon_button.h"

#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/painting.h"
#include "presentation/design_system/spinner.h"
#include "presentation/theme/theme_controller.h"

#include <QPainter>

namespace nimbra {

IconButton::IconButton(Icon icon, const QString &accessibleName, QWidget *parent)
    : PaintedButton(parent), icon_(icon), side_(tokens::iconButtonSize) {
    setAccessibleName(accessibleName);
    setToolTip(accessibleName);
    // A fixed size, so layouts never stretch the circle into an oval.
    setFixedSize(side_, side_);
}

void IconButton::setIcon(Icon icon) {
    icon_ = icon;
    update();
}

void IconButton::setIconColor(std::optional<QColor> color) {
    color_ = std::move(color);
    update();
}

void IconButton::setButtonSize(int side) {
    side_ = side;
    setFixedSize(side, side);
}

void IconButton::paintEvent(QPaintEvent *) {
    const AppColors &c = themeColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 2-pixel inset keeps the disc and the focus ring's pen inside the widget.
    const QRectF circle = QRectF(rect()).adjusted(2, 2, -2, -2);
    // Pressing shows the full disc at once, darkened 8 % towards the text colour.
    const double hover = isDown() ? 1.0 : hoverProgress();
    if (hover > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(isDown() ? mixColors(c.surfaceHover, c.textPrimary, 0.08) : c.surfaceHover, hover));
        painter.drawEllipse(circle);
    }
    // Disabled buttons ignore any set colour and use the disabled text colour.
    const QColor color = isEnabled() ? color_.value_or(c.textPrimary) : c.textDisabled;
    // Example: a 48-pixel button gives a 48 × 22 / 40 = 26.4 pixel icon.
    const double iconSide = side_ * double(tokens::iconSize) / tokens::iconButtonSize;
    const QRectF iconRect(circle.center().x() - iconSide / 2, circle.center().y() - iconSide / 2, iconSide, iconSide);
    if (isBusy()) paintSpinner(painter, iconRect.adjusted(2, 2, -2, -2), c.accent, 2.0);
    else paintIcon(painter, icon_, iconRect, color);
    if (showsFocus()) {
        painter.setPen(QPen(c.focusRing, tokens::focusRingWidth));
        painter.setBrush(Qt::NoBrush);
        // The ring is drawn on the circle itself, not outside it.
        painter.drawEllipse(circle.adjusted(0, 0, 0, 0));
    }
}

}  // namespace nimbra
