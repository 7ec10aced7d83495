/*
 * Stateless painting helpers: colour arithmetic, a focus ring, and a layered soft shadow. Two
 * functions write and read a widget property, so rings appear only after keyboard focus.
 */
#include "presentation/design_system/painting.h"
#include "presentation/design_system/design_tokens.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace nimbra {

QColor withAlpha(QColor color, double alpha) {
    // Alpha is multiplied rather than replaced, then clamped: a colour at alpha 0.5 with alpha 0.5
    // ends at 0.25.
    color.setAlphaF(float(std::clamp(color.alphaF() * alpha, 0.0, 1.0)));
    return color;
}

QColor mixColors(const QColor &a, const QColor &b, double t) {
    // Linear interpolation of each channel, alpha included; clamping t keeps the result between a
    // and b.
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

void paintFocusRing(QPainter &painter, const QRectF &rect, double radius, const QColor &color) {
    // The negative inset grows the rect outward, so the stroke centre sits gap plus half the width
    // outside the shape. For example, a gap of 2 and a width of 2 give an inset of -3.
    const double inset = -(tokens::focusRingGap + tokens::focusRingWidth / 2);
    const QRectF ring = rect.adjusted(inset, inset, -inset, -inset);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, tokens::focusRingWidth));
    // The radius grows by the same amount, so the ring stays concentric with the corners; a square
    // shape keeps square corners.
    const double r = radius > 0 ? radius - inset : 0;
    painter.drawRoundedRect(ring, r, r);
    painter.restore();
}

void paintSoftShadow(QPainter &painter, const QRectF &rect, double radius, const QColor &color, double spread,
                     QPointF offset) {
    if (spread <= 0 || color.alpha() == 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const int layers = 8;
    // The largest layer is drawn first and each smaller one paints over it, so opacity builds up
    // toward the shape.
    for (int i = layers; i >= 1; --i) {
        const double grow = spread * double(i) / layers;
        // Outer layers are fainter; together they add up to roughly the colour's alpha.
        const double weight = (1.0 - double(i - 1) / layers);
        // For example, the outermost layer (i = 8) has weight 0.125 and an alpha factor of about
        // 0.0044; the innermost (i = 1) gets 0.28.
        painter.setBrush(withAlpha(color, weight * weight * 0.28));
        const QRectF r = rect.translated(offset).adjusted(-grow, -grow, grow, grow);
        painter.drawRoundedRect(r, radius + grow, radius + grow);
    }
    painter.restore();
}

void rememberFocusReason(QWidget *widget, const QFocusEvent *event) {
    switch (event->reason()) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason: widget->setProperty("nimbraKeyboardFocus", true); break;
    // Coming back to the window, or out of a popup, keeps what the focus was.
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
    case Qt::MenuBarFocusReason: break;
    // Any other reason, such as a mouse click, clears the flag so no ring shows.
    default: widget->setProperty("nimbraKeyboardFocus", false); break;
    }
}

bool showsFocusRing(const QWidget *widget) {
    // The property stays set after focus leaves, so hasFocus has to gate it.
    return widget->hasFocus() && widget->property("nimbraKeyboardFocus").toBool();
}

}  // namespace nimbra
