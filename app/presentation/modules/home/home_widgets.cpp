/*
 * Two small widgets that follow the theme's colours. DockHandle turns a left-button press, the
 * moves after it and the release into dragStarted, a series of dragged distances and dragFinished,
 * and repaints its grip while it is hovered or dragged. GlyphIcon paints one icon in a fixed
 * square, in the colour its tone picks from the current theme.
 */
#include "presentation/modules/home/home_widgets.h"

#include "presentation/theme/theme_controller.h"

#include <QMouseEvent>
#include <QPainter>

namespace nimbra {

DockHandle::DockHandle(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dockHandle"));
    setCursor(Qt::SplitHCursor);
    setAttribute(Qt::WA_Hover);
    // paintEvent reads the theme's colours on each paint, so a repaint is enough to follow a theme
    // switch.
    connect(&ThemeController::current(), &ThemeController::colorsChanged, this, qOverload<>(&QWidget::update));
}

void DockHandle::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const AppColors &colors = themeColors();
    // The 1-pixel divider in the middle; the grip shows while hovered or dragged.
    if (hovered_ || dragging_) {
        QColor grip = colors.accent;
        grip.setAlphaF(dragging_ ? 0.35 : 0.2);
        painter.fillRect(QRectF(width() / 2.0 - 1.5, 0, 3, height()), grip);
    }
    // Drawn after the grip, so the divider stays on top of it.
    painter.fillRect(QRectF(width() / 2.0 - 0.5, 0, 1, height()), colors.divider);
}

void DockHandle::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    dragging_ = true;
    // This uses the global x rather than the local one, so the distance stays measured from the
    // press point even when the handle itself moves as the dock resizes.
    pressX_ = event->globalPosition().x();
    update();
    Q_EMIT dragStarted();
}

void DockHandle::mouseMoveEvent(QMouseEvent *event) {
    if (!dragging_) return QWidget::mouseMoveEvent(event);
    // This emits the whole distance since the press, not the latest step: a press at x 500 and
    // moves to 530 and then 520 emit 30 and then 20.
    Q_EMIT dragged(qRound(event->globalPosition().x() - pressX_));
}

void DockHandle::mouseReleaseEvent(QMouseEvent *event) {
    if (!dragging_ || event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    // The final distance goes out before dragFinished, so listeners already hold the end position
    // when the drag finishes.
    Q_EMIT dragged(qRound(event->globalPosition().x() - pressX_));
    dragging_ = false;
    update();
    Q_EMIT dragFinished();
}

void DockHandle::enterEvent(QEnterEvent *event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void DockHandle::leaveEvent(QEvent *event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

GlyphIcon::GlyphIcon(Icon icon, int size, QWidget *parent) : QWidget(parent), icon_(icon), size_(size) {
    setFixedSize(size_, size_);
    // Clicks pass through the icon to whatever lies beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&ThemeController::current(), &ThemeController::colorsChanged, this, qOverload<>(&QWidget::update));
}

void GlyphIcon::setIcon(Icon icon) {
    icon_ = icon;
    update();
}

void GlyphIcon::setTone(Tone tone) {
    tone_ = tone;
    update();
}

void GlyphIcon::setGlyphSize(int size) {
    if (size == size_) return;
    size_ = size;
    setFixedSize(size_, size_);
}

void GlyphIcon::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppColors &colors = themeColors();
    const QColor color = tone_ == Tone::success  ? colors.success
                         : tone_ == Tone::accent ? colors.accentText
                                                 : colors.textSecondary;
    paintIcon(painter, icon_, QRectF(rect()), color);
}

}  // namespace nimbra
