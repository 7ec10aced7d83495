/*
 * Paints an indeterminate spinner. paintSpinner derives rotation and arc length from two Ticker
 * phases. Spinner is a fixed-size widget that repaints on each tick while shown, with an optional
 * colour that falls back to the theme accent.
 */
#include "presentation/design_system/spinner.h"

#include "presentation/design_system/painting.h"
#include "presentation/theme/theme_controller.h"

#include <QPainter>

#include <cmath>
#include <numbers>

namespace nimbra {

void paintSpinner(QPainter &painter, const QRectF &rect, const QColor &color, double lineWidth) {
    const double side = std::min(rect.width(), rect.height());
    if (side <= 0) return;
    // The default stroke scales with size but never drops below 1.6; a 27 pixel side gives 3.
    const double width = lineWidth > 0 ? lineWidth : std::max(1.6, side / 9.0);
    // The box shrinks by the line width so the whole stroke stays inside rect.
    const QRectF box(rect.center().x() - side / 2 + width / 2, rect.center().y() - side / 2 + width / 2,
                     side - width, side - width);
    const double rotation = Ticker::phase(900) * 360.0;
    // The arc grows and shrinks over a longer cycle, so the motion never looks mechanical.
    const double breath = 0.5 - 0.5 * std::cos(Ticker::phase(1500) * 2 * std::numbers::pi);
    // The span swings between 50 and 270 degrees.
    const double span = 50 + 220 * breath;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withAlpha(color, 0.18), width));
    painter.drawEllipse(box);
    painter.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap));
    // Qt arc angles are sixteenths of a degree, counter-clockwise from three o'clock. Starting at
    // 90 minus rotation turns the arc clockwise from twelve o'clock, and the negative span also
    // draws clockwise.
    const int start = int(std::lround((90 - rotation) * 16));
    painter.drawArc(box, start, -int(std::lround(span * 16)));
    painter.restore();
}

Spinner::Spinner(int size, QWidget *parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(tr("Loading"));
    repaintOnThemeChange(this);
    connect(&ticker_, &Ticker::tick, this, [this] { update(); });
}

void Spinner::setColor(std::optional<QColor> color) {
    color_ = std::move(color);
    update();
}

void Spinner::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // The 1 pixel inset keeps antialiased edges from being cut at the widget bounds.
    paintSpinner(painter, QRectF(rect()).adjusted(1, 1, -1, -1), color_.value_or(themeColors().accent));
}

void Spinner::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    ticker_.start();
}

void Spinner::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    ticker_.stop();
}

}  // namespace nimbra
