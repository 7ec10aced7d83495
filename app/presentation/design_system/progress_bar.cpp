/*
 * Paints a determinate bar. setValue clamps and stores a fraction and updates the accessible text.
 * paintEvent draws a theme-tinted track, then an accent gradient fill over it.
 */
#include "presentation/design_system/progress_bar.h"

#include "presentation/design_system/painting.h"
#include "presentation/theme/theme_controller.h"

#include <QLinearGradient>
#include <QPainter>

namespace nimbra {

ProgressBar::ProgressBar(QWidget *parent) : QWidget(parent) {
    setFixedHeight(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(tr("Progress"));
    repaintOnThemeChange(this);
}

void ProgressBar::setValue(double value) {
    value_ = std::clamp(value, 0.0, 1.0);
    // The percentage truncates, so 0.999 reads as 99%.
    setAccessibleDescription(QString::number(int(value_ * 100)) + QLatin1Char('%'));
    update();
}

void ProgressBar::paintEvent(QPaintEvent *) {
    const AppColors &c = themeColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track = QRectF(rect());
    const double radius = track.height() / 2;
    // A faint light track on dark themes and a faint dark one on light themes.
    painter.setBrush(c.isDark ? withAlpha(QColor(255, 255, 255), 0.10) : withAlpha(QColor(0, 0, 0), 0.08));
    painter.drawRoundedRect(track, radius, radius);
    // At zero progress only the track is drawn.
    if (value_ <= 0) return;
    // Never thinner than a dot, so the first percent is visible.
    const QRectF fill(track.left(), track.top(), std::max(track.height(), track.width() * value_), track.height());
    // The gradient spans only the fill, so its warm start stays at the left edge whatever the
    // progress.
    QLinearGradient gradient(fill.topLeft(), fill.topRight());
    gradient.setColorAt(0, mixColors(c.accent, QColor(255, 140, 60), 0.35));
    gradient.setColorAt(1, c.accent);
    painter.setBrush(gradient);
    painter.drawRoundedRect(fill, radius, radius);
}

}  // namespace nimbra
