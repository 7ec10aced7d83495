/*
 * Paints two custom controls for the servers screen. SpinnerActionButton draws a hover disc, a
 * keyboard focus ring and either its icon or a spinner. A Ticker repaints it only while it spins
 * and is visible: setSpinning, showEvent and hideEvent together keep the ticker stopped whenever
 * the button is hidden. SegmentedTabBar splits its width into equal segments and slides an
 * Animation between segment indices. Clicks, arrow keys and outside callers all go through
 * setCurrentIndex, which alone emits currentChanged.
 */
#include "presentation/modules/servers/servers_controls.h"

#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/spinner.h"
#include "presentation/design_system/typography.h"
#include "presentation/theme/theme_controller.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace nimbra {

SpinnerActionButton::SpinnerActionButton(Icon icon, const QString &accessibleName, QWidget *parent)
    : PaintedButton(parent), icon_(icon) {
    setAccessibleName(accessibleName);
    setToolTip(accessibleName);
    setFixedSize(40, 40);
    // Each tick only schedules a repaint; paintEvent then draws the spinner's current frame.
    connect(&ticker_, &Ticker::tick, this, qOverload<>(&QWidget::update));
}

void SpinnerActionButton::setSpinning(bool spinning) {
    // Repeating the current value does nothing, so callers can pass the flag on every state
    // without restarting the ticker.
    if (spinning == spinning_) return;
    spinning_ = spinning;
    // A hidden button never ticks; showEvent starts the ticker later if the button is still
    // spinning by then.
    if (spinning_ && isVisible()) ticker_.start();
    else ticker_.stop();
    update();
}

void SpinnerActionButton::showEvent(QShowEvent *event) {
    PaintedButton::showEvent(event);
    if (spinning_) ticker_.start();
}

void SpinnerActionButton::hideEvent(QHideEvent *event) {
    PaintedButton::hideEvent(event);
    // Stopping on hide keeps an off-screen spinner from repainting; the spinning_ flag is kept for
    // the next show.
    ticker_.stop();
}

void SpinnerActionButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppColors &colors = themeColors();
    // Inset by 2 on each side, so the antialiased disc and its ring stay inside the fixed 40x40
    // area.
    const QRectF area = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (underMouse() || isDown()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors.surfaceHover);
        painter.drawEllipse(area);
    }
    // The ring is drawn only while the button has focus and its focus policy includes Tab focus.
    if (hasFocus() && (focusPolicy() & Qt::TabFocus)) {
        painter.setPen(QPen(colors.focusRing, tokens::focusRingWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(area.adjusted(1, 1, -1, -1));
    }
    // A 22x22 box around the centre, shifted by half a pixel: for a 40x40 button the centre is
    // (19, 19), so the box spans 8.5 to 30.5 on both axes.
    const QRectF icon(rect().center().x() - 11 + 0.5, rect().center().y() - 11 + 0.5, 22, 22);
    if (spinning_) {
        paintSpinner(painter, icon.adjusted(1, 1, -1, -1), colors.accent);
    } else {
        paintIcon(painter, icon_, icon, isEnabled() ? colors.textPrimary : colors.textDisabled);
    }
}

SegmentedTabBar::SegmentedTabBar(const QStringList &labels, QWidget *parent)
    : QWidget(parent), labels_(labels), indicator_(motion::normal) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&indicator_, &Animation::valueChanged, this, qOverload<>(&QWidget::update));
    repaintOnThemeChange(this);
    // The accessible name follows the current label; QStringList::value gives an empty name when
    // there are no labels.
    setAccessibleName(labels.value(0));
}

void SegmentedTabBar::setLabels(const QStringList &labels) {
    labels_ = labels;
    // current_ is kept as it was, so the new list should have at least as many labels.
    setAccessibleName(labels_.value(current_));
    updateGeometry();
    update();
}

QSize SegmentedTabBar::sizeHint() const { return {320, 44}; }
QSize SegmentedTabBar::minimumSizeHint() const { return {160, 44}; }

void SegmentedTabBar::setCurrentIndex(int index) {
    // Out-of-range and repeated indices are ignored, and no signal is emitted for them.
    if (index < 0 || index >= labels_.size() || index == current_) return;
    current_ = index;
    indicator_.animateTo(index);
    setAccessibleName(labels_.value(current_));
    update();
    Q_EMIT currentChanged(index);
}

QRectF SegmentedTabBar::segmentRect(int index) const {
    const QRectF track = QRectF(rect()).adjusted(3, 3, -3, -3);
    // With two labels and a 326-pixel widget, the track is 320 wide and each segment 160; the max
    // of 1 avoids dividing by zero when there are no labels.
    const double width = track.width() / std::max<qsizetype>(1, labels_.size());
    // Right-to-left layouts reverse the tabs.
    const int visual = isRightToLeft() ? static_cast<int>(labels_.size()) - 1 - index : index;
    return QRectF(track.left() + visual * width, track.top(), width, track.height());
}

void SegmentedTabBar::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppColors &colors = themeColors();
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.fieldFill);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);

    // The indicator slides between the segments.
    const double position = indicator_.value();
    // The animation value is a fractional tab index: at 0.25, from is 0, to is 1 and t is 0.25, so
    // the indicator sits a quarter of the way from segment 0 to segment 1.
    const int from = static_cast<int>(std::floor(position));
    // On the last tab, to is clamped to from and t is 0, so the indicator rests on that segment.
    const int to = std::min<int>(from + 1, static_cast<int>(labels_.size()) - 1);
    const QRectF a = segmentRect(from);
    const QRectF b = segmentRect(to);
    const double t = position - from;
    const QRectF indicator(a.left() + (b.left() - a.left()) * t, a.top(), a.width(), a.height());
    painter.setBrush(colors.surface);
    painter.setPen(QPen(colors.outline, 1));
    painter.drawRoundedRect(indicator, indicator.height() / 2, indicator.height() / 2);
    // The focus ring marks the current tab's segment, not the moving indicator.
    if (keyboardFocus_) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(colors.focusRing, tokens::focusRingWidth));
        painter.drawRoundedRect(segmentRect(current_).adjusted(1, 1, -1, -1), indicator.height() / 2 - 1,
                                indicator.height() / 2 - 1);
    }
    for (int i = 0; i < labels_.size(); ++i) {
        const bool active = i == current_;
        painter.setFont(Typography::font(TextStyle::label, active ? QFont::DemiBold : QFont::Medium));
        painter.setPen(active ? colors.textPrimary : colors.textSecondary);
        painter.drawText(segmentRect(i), Qt::AlignCenter, labels_[i]);
    }
}

void SegmentedTabBar::mousePressEvent(QMouseEvent *event) {
    for (int i = 0; i < labels_.size(); ++i) {
        // Presses on the 3-pixel border outside every segment are ignored.
        if (segmentRect(i).contains(event->position())) {
            // A mouse choice hides the keyboard focus ring.
            keyboardFocus_ = false;
            setCurrentIndex(i);
            return;
        }
    }
}

void SegmentedTabBar::keyPressEvent(QKeyEvent *event) {
    int step = 0;
    // Keys are mirrored in right-to-left layouts, so Right always moves to the segment visually on
    // the right.
    if (event->key() == Qt::Key_Right) step = isRightToLeft() ? -1 : 1;
    if (event->key() == Qt::Key_Left) step = isRightToLeft() ? 1 : -1;
    if (step == 0) {
        // Any other key is passed to the base class unhandled.
        QWidget::keyPressEvent(event);
        return;
    }
    // At either end the clamp returns the current index, which setCurrentIndex ignores.
    setCurrentIndex(std::clamp(current_ + step, 0, static_cast<int>(labels_.size()) - 1));
}

void SegmentedTabBar::focusInEvent(QFocusEvent *event) {
    // The ring appears only when focus arrives through Tab or Backtab, not through a click or a
    // programmatic focus change.
    keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QWidget::focusInEvent(event);
    update();
}

void SegmentedTabBar::focusOutEvent(QFocusEvent *event) {
    keyboardFocus_ = false;
    QWidget::focusOutEvent(event);
    update();
}

}  // namespace nimbra
