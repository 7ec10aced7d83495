/*
 * Draws loading placeholders. paintShimmer paints a base block, then a moving highlight band
 * positioned from Ticker::phase. Shimmer is a fixed-size widget that repaints on each tick while
 * shown.
 */
#include "presentation/design_system/shimmer.h"

#include "presentation/design_system/painting.h"
#include "presentation/theme/theme_controller.h"

#include <QLinearGradient>
#include <QPainter>

namespace nimbra {

namespace {
constexpr qint64 periodMs = 1400;
constexpr double bandWidth = 160;  // logical pixels
}  // namespace

void paintShimmer(QPainter &painter, const QRectF &rect, double radius, const AppColors &colors) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.shimmerBase);
    painter.drawRoundedRect(rect, radius, radius);
    // The band starts and ends beyond the block, so it enters and leaves softly. The
    // phase comes from the shared clock, so all blocks sweep together.
    const double band = std::min(bandWidth, std::max(48.0, rect.width() * 0.6));
    // As the phase goes from 0 to 1, the band crosses from beyond the left edge to beyond the
    // right. For example, a 200 pixel block gets a 120 pixel band whose start runs from left-120
    // to left+320.
    const double x = rect.left() - band + Ticker::phase(periodMs) * (rect.width() + 2 * band);
    QLinearGradient gradient(QPointF(x, 0), QPointF(x + band, 0));
    gradient.setColorAt(0, withAlpha(colors.shimmerHighlight, 0));
    gradient.setColorAt(0.5, colors.shimmerHighlight);
    gradient.setColorAt(1, withAlpha(colors.shimmerHighlight, 0));
    painter.setBrush(gradient);
    // The band is drawn with the same rounded shape, so it stays inside the block's corners.
    painter.drawRoundedRect(rect, radius, radius);
    painter.restore();
}

Shimmer::Shimmer(QSize size, double radius, QWidget *parent) : QWidget(parent), size_(size), radius_(radius) {
    setFixedSize(size);
    setAccessibleName(tr("Loading"));
    repaintOnThemeChange(this);
    connect(&ticker_, &Ticker::tick, this, [this] { update(); });
}

void Shimmer::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    paintShimmer(painter, QRectF(rect()), radius_, themeColors());
}

void Shimmer::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Ticking only while shown keeps hidden placeholders from repainting.
    ticker_.start();
}

void Shimmer::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    ticker_.stop();
}

}  // namespace nimbra
