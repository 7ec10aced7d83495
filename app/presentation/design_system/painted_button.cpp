/*
 * Implements the shared base for custom-painted buttons. The constructor ties the hover animation
 * and the busy ticker to repaints. Every mouse and key override checks the busy and interactive
 * flags before passing the event to QAbstractButton. updateTicker runs from setBusy, showEvent and
 * hideEvent, so the ticker follows both the flag and visibility. Focus-in records its reason, so
 * showsFocus draws a ring only for keyboard focus.
 */
#include "presentation/design_system/painted_button.h"

#include "presentation/design_system/painting.h"
#include "presentation/theme/theme_controller.h"

#include <QKeyEvent>

namespace nimbra {

PaintedButton::PaintedButton(QWidget *parent) : QAbstractButton(parent), hover_(motion::fast) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    repaintOnThemeChange(this);
    connect(&hover_, &Animation::valueChanged, this, [this] { update(); });
    connect(&ticker_, &Ticker::tick, this, [this] { busyTick(); });
}

void PaintedButton::setBusy(bool busy) {
    // An unchanged flag returns early, so subclasses get busyChanged only on a real change.
    if (busy_ == busy) return;
    busy_ = busy;
    // Going busy clears any pressed look left from a press that began before.
    if (busy_) setDown(false);
    setAccessibleDescription(busy_ ? tr("In progress") : QString());
    updateTicker();
    busyChanged();
    update();
}

void PaintedButton::setInteractive(bool interactive) {
    interactive_ = interactive;
    setFocusPolicy(interactive ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(interactive ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Hover drops at once instead of fading on a control that no longer reacts.
    if (!interactive) hover_.jumpTo(0);
    update();
}

bool PaintedButton::showsFocus() const { return interactive_ && showsFocusRing(this); }

bool PaintedButton::hitButton(const QPoint &pos) const {
    // Returning false makes QAbstractButton treat presses and releases as missing the button while
    // busy or non-interactive.
    return interactive_ && !busy_ && rect().contains(pos);
}

void PaintedButton::keyPressEvent(QKeyEvent *event) {
    const int key = event->key();
    // Select is counted with Space, Return and Enter, so every activation key is swallowed while
    // busy or inert, not just the ones handled below.
    const bool activation = key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Select;
    if (activation && (busy_ || !interactive_)) {
        event->accept();
        return;
    }
    // Return and Enter click straight away on press, leaving Space and Select to QAbstractButton.
    // Auto-repeat is skipped, so holding the key gives one click.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !event->isAutoRepeat()) {
        event->accept();
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void PaintedButton::keyReleaseEvent(QKeyEvent *event) {
    // Ignoring the release lets it reach the parent.
    if (busy_ || !interactive_) {
        event->ignore();
        return;
    }
    QAbstractButton::keyReleaseEvent(event);
}

void PaintedButton::mousePressEvent(QMouseEvent *event) {
    // A busy control swallows the press, so that a clickable card around it does not
    // take it; a plain one passes it on.
    if (busy_) {
        event->accept();
        return;
    }
    // A non-interactive control ignores the press, so it reaches the parent widget.
    if (!interactive_) {
        event->ignore();
        return;
    }
    QAbstractButton::mousePressEvent(event);
}

void PaintedButton::enterEvent(QEnterEvent *event) {
    // Hover fades in only for a live control; leaving always fades out, so no highlight is left
    // behind.
    if (interactive_ && isEnabled()) hover_.animateTo(1);
    QAbstractButton::enterEvent(event);
}

void PaintedButton::leaveEvent(QEvent *event) {
    hover_.animateTo(0);
    QAbstractButton::leaveEvent(event);
}

void PaintedButton::focusInEvent(QFocusEvent *event) {
    rememberFocusReason(this, event);
    QAbstractButton::focusInEvent(event);
}

void PaintedButton::focusOutEvent(QFocusEvent *event) {
    // Base handling runs first, then a repaint removes a ring drawn for the old focus.
    QAbstractButton::focusOutEvent(event);
    update();
}

void PaintedButton::changeEvent(QEvent *event) {
    // Disabling snaps hover to 0; enabling again leaves it at 0 until the next enter.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) hover_.jumpTo(0);
    QAbstractButton::changeEvent(event);
}

void PaintedButton::showEvent(QShowEvent *event) {
    QAbstractButton::showEvent(event);
    updateTicker();
}

void PaintedButton::hideEvent(QHideEvent *event) {
    QAbstractButton::hideEvent(event);
    updateTicker();
}

void PaintedButton::updateTicker() {
    // Endless animations only run while someone can see them.
    if (busy_ && isVisible()) ticker_.start();
    else ticker_.stop();
}

}  // namespace nimbra
