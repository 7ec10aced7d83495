/*
 * Provides SurfacePanel, the shadowed background with selectively rounded corners, and Overlay, a
 * full-window layer whose opening and closing are driven by one Animation. open and close only set
 * open_ and animate the progress. Each frame reruns the subclass's layoutPanel and repaints, and
 * the finished signal either emits opened or completes the close: hide, restore the focus, emit
 * closed and, if set, deleteLater. Esc, scrim clicks, window resizes and Tab are handled here, so
 * a subclass only places its panel and says where clicks count.
 */
#include "presentation/design_system/overlay.h"

#include "presentation/design_system/painting.h"
#include "presentation/theme/theme_controller.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace nimbra {

SurfacePanel::SurfacePanel(QWidget *parent) : QWidget(parent) { repaintOnThemeChange(this); }

void SurfacePanel::setCorners(double radius, int rounded) {
    radius_ = radius;
    corners_ = rounded;
    update();
}

void SurfacePanel::setShadowMargin(int margin) {
    shadowMargin_ = margin;
    update();
}

void SurfacePanel::paintEvent(QPaintEvent *) {
    const AppColors &c = themeColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double m = shadowMargin_;
    const QRectF shape = QRectF(rect()).adjusted(m, m, -m, -m);
    // The shadow is drawn around the inset shape, with its sizes scaled from the margin.
    if (m > 0) paintSoftShadow(painter, shape, radius_, c.shadow, m * 0.8, QPointF(0, m * 0.25));

    // A rounded rectangle with only the chosen corners rounded.
    QPainterPath path;
    const double r = radius_;
    // Corners missing from the mask get radius 0, so the path turns sharply there.
    auto radiusAt = [&](Corner corner) { return (corners_ & corner) ? r : 0.0; };
    const double tl = radiusAt(topLeft), tr = radiusAt(topRight);
    const double bl = radiusAt(bottomLeft), br = radiusAt(bottomRight);
    // The path goes clockwise from the top-left, and each arcTo sweeps -90 degrees.
    path.moveTo(shape.left() + tl, shape.top());
    path.lineTo(shape.right() - tr, shape.top());
    if (tr > 0) path.arcTo(QRectF(shape.right() - 2 * tr, shape.top(), 2 * tr, 2 * tr), 90, -90);
    path.lineTo(shape.right(), shape.bottom() - br);
    if (br > 0) path.arcTo(QRectF(shape.right() - 2 * br, shape.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(shape.left() + bl, shape.bottom());
    if (bl > 0) path.arcTo(QRectF(shape.left(), shape.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(shape.left(), shape.top() + tl);
    if (tl > 0) path.arcTo(QRectF(shape.left(), shape.top(), 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    // The hairline edge appears only in dark themes.
    painter.setPen(c.isDark ? QPen(withAlpha(QColor(255, 255, 255), 0.06), 1) : Qt::NoPen);
    painter.setBrush(c.elevated);
    painter.drawPath(path);
}

Overlay::Overlay(QWidget *host, Milliseconds duration)
    : QWidget(host ? host->window() : nullptr), window_(host ? host->window() : nullptr), progress_(duration) {
    // No background fill, so the translucent scrim shows the window beneath.
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    hide();
    if (window_) {
        window_->installEventFilter(this);
        setGeometry(window_->rect());
    }
    repaintOnThemeChange(this);
    // Each progress change re-places the panel.
    connect(&progress_, &Animation::valueChanged, this, [this] {
        layoutPanel();
        update();
    });
    // finished fires at both ends, and open_ tells which one. An open during a close therefore
    // ends in opened.
    connect(&progress_, &Animation::finished, this, [this] {
        if (open_) Q_EMIT opened();
        else finishClose();
    });
}

void Overlay::open() {
    if (open_) return;
    open_ = true;
    // Kept so the focus can return after the close; QPointer becomes null if that widget is
    // deleted.
    previousFocus_ = QApplication::focusWidget();
    if (window_) setGeometry(window_->rect());
    show();
    // Raised to the end of the window's children, where topmostIn looks first.
    raise();
    layoutPanel();
    QWidget *target = initialFocus();
    if (target) target->setFocus(Qt::OtherFocusReason);
    else setFocus(Qt::OtherFocusReason);
    // Animating from the current progress lets an open during a close reverse it smoothly.
    progress_.animateTo(1);
}

void Overlay::close() {
    if (!open_) return;
    open_ = false;
    progress_.animateTo(0);
}

void Overlay::finishClose() {
    hide();
    if (previousFocus_) previousFocus_->setFocus(Qt::OtherFocusReason);
    Q_EMIT closed();
    // Deleted only after closed is emitted, so handlers of closed can still use the overlay.
    if (deletesOnClose_) deleteLater();
}

void Overlay::dismiss() {
    // Ignored when not dismissible or when already closing.
    if (!dismissible_ || !open_) return;
    Q_EMIT dismissed();
    close();
}

void Overlay::paintScrim(QPainter &painter) {
    // The scrim fades in and out with the progress.
    painter.fillRect(rect(), withAlpha(themeColors().scrim, progress()));
}

void Overlay::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    paintScrim(painter);
}

Overlay *Overlay::topmostIn(QWidget *window) {
    if (!window) return nullptr;
    // Overlays are the window's children; the last in the list is drawn on top.
    const QObjectList &children = window->children();
    // Walks the children backwards, so the first match is the one on top.
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        auto *overlay = qobject_cast<Overlay *>(*it);
        if (overlay && overlay->isOpen() && overlay->isVisible()) return overlay;
    }
    return nullptr;
}

bool Overlay::closeTopmostIn(QWidget *window) {
    Overlay *top = topmostIn(window);
    if (!top) return false;
    // Even when back is blocked, true is returned so the key is consumed.
    if (!top->backBlocked_) top->dismiss();
    return true;
}

void Overlay::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        // The focus may have stayed in an overlay below a newer one.
        closeTopmostIn(window_);
        return;
    }
    QWidget::keyPressEvent(event);
}

void Overlay::mousePressEvent(QMouseEvent *event) {
    // A press outside the panel dismisses; either way the press is accepted.
    if (!panelArea().contains(event->position().toPoint())) dismiss();
    event->accept();  // nothing under the scrim is reachable
}

bool Overlay::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window_ && event->type() == QEvent::Resize) {
        // Follows the window's size.
        setGeometry(window_->rect());
        layoutPanel();
    }
    return QWidget::eventFilter(watched, event);
}

bool Overlay::focusNextPrevChild(bool next) {
    // Tab cycles through this overlay's controls only, never into the window below.
    QWidget *start = QApplication::focusWidget();
    // If the focus is outside the overlay, the search starts from the overlay itself.
    if (!start || !isAncestorOf(start)) start = this;
    QWidget *candidate = start;
    // The guard stops the walk after 1000 widgets in case the chain never returns to start.
    for (int guard = 0; guard < 1000; ++guard) {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        if (!candidate || candidate == start) break;
        if (isAncestorOf(candidate) && candidate->isVisibleTo(this) && candidate->isEnabled() &&
            (candidate->focusPolicy() & Qt::TabFocus)) {
            candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    // Returning true even when nothing matched keeps Qt from moving the focus outside.
    return true;
}

}  // namespace nimbra
