#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>

class QFocusEvent;
class QPainter;
class QWidget;

namespace nimbra {

QColor withAlpha(QColor color, double alpha);  // alpha multiplies the colour's own
QColor mixColors(const QColor &a, const QColor &b, double t);

// The keyboard focus ring around a control whose shape is `rect` with `radius`.
void paintFocusRing(QPainter &painter, const QRectF &rect, double radius, const QColor &color);

// A soft shadow under a rounded shape, drawn as stacked translucent outlines (cheap
// enough for every frame of a slide, unlike a blur effect).
void paintSoftShadow(QPainter &painter, const QRectF &rect, double radius, const QColor &color, double spread,
                     QPointF offset = QPointF(0, 4));

// Focus rings show only for focus that came from the keyboard (Tab, a shortcut), not
// from a click. A widget calls rememberFocusReason from its focusInEvent.
void rememberFocusReason(QWidget *widget, const QFocusEvent *event);
bool showsFocusRing(const QWidget *widget);

}  // namespace nimbra
