/*
 * Paints a rounded card in one of three styles and, once made clickable, turns it into a
 * button-like control. The style sets both the contents margins and the fill, and the elevated
 * style paints a shape inset from the widget so that its shadow stays within the margins. The
 * hover animation drives repaints through valueChanged, and pressed_ marks a left press that is in
 * progress. A left release inside the card, or Space or Enter pressed once, emits clicked().
 */
#include "presentation/design_system/card.h"

#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/painting.h"
#include "presentation/theme/theme_controller.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace nimbra {

Card::Card(QWidget *parent, CardStyle style)
    : QWidget(parent), style_(style), radius_(tokens::radiusLarge), hover_(motion::fast) {
    setStyle(style);
    setAttribute(Qt::WA_Hover);
    repaintOnThemeChange(this);
    connect(&hover_, &Animation::valueChanged, this, [this] { update(); });
}

void Card::setStyle(CardStyle style) {
    style_ = style;
    // Content keeps 16 pixels from the visible edge; an elevated card's shadow lives
    // in the extra margin.
    if (style_ == CardStyle::elevated) setContentsMargins(22, 20, 22, 26);
    else setContentsMargins(16, 16, 16, 16);
    update();
}

void Card::setClickable(bool clickable) {
    clickable_ = clickable;
    setFocusPolicy(clickable ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Resetting at once means the card starts from no tint if it is made clickable again.
    if (!clickable) hover_.jumpTo(0);
    update();
}

void Card::setRadius(double radius) {
    radius_ = radius;
    update();
}

void Card::paintEvent(QPaintEvent *) {
    const AppColors &c = themeColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF shape = QRectF(rect());
    if (style_ == CardStyle::elevated) {
        // The insets plus the 16-pixel content gap give the margins set in setStyle: 6+16 = 22 at
        // the sides, 4+16 = 20 at the top and 10+16 = 26 at the bottom, which leaves room for the
        // shadow's 4-pixel drop.
        shape.adjust(6, 4, -6, -10);
        paintSoftShadow(painter, shape, radius_, c.shadow, 8, QPointF(0, 4));
    }
    QColor fill = style_ == CardStyle::elevated ? c.elevated : style_ == CardStyle::accent ? c.accentSoft : c.surface;
    // A press tints fully, while hovering tints at most 70 %. For example, a hover value of 0.5
    // mixes 0.35 of the hover colour into the fill.
    const double hover = pressed_ ? 1.0 : hover_.value();
    if (clickable_ && hover > 0) fill = mixColors(fill, c.surfaceHover, hover * (pressed_ ? 1.0 : 0.7));
    // Only light-theme surface cards get a visible outline. Other cards get a pen that is
    // transparent in light themes and a 4 % text tint in dark themes.
    const bool outlined = !c.isDark && style_ == CardStyle::surface;
    painter.setPen(outlined ? QPen(c.outline, 1) : QPen(withAlpha(c.textPrimary, c.isDark ? 0.04 : 0), 1));
    painter.setBrush(fill);
    // The half-pixel inset keeps the 1-pixel pen inside the widget and on whole pixels.
    painter.drawRoundedRect(shape.adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
    // The ring sits 3 pixels inside the shape, and its radius is cut by the same 3 pixels so it
    // follows the corners.
    if (clickable_ && showsFocusRing(this)) paintFocusRing(painter, shape.adjusted(3, 3, -3, -3), radius_ - 3, c.focusRing);
}

void Card::mousePressEvent(QMouseEvent *event) {
    // Presses on cards that are not clickable, and presses with other buttons, go to QWidget so
    // that parents can still handle them.
    if (!clickable_ || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    pressed_ = true;
    update();
    event->accept();
}

void Card::mouseReleaseEvent(QMouseEvent *event) {
    if (!clickable_ || !pressed_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    pressed_ = false;
    update();
    // A release outside the card clears the press without emitting clicked().
    if (rect().contains(event->position().toPoint())) Q_EMIT clicked();
}

void Card::keyPressEvent(QKeyEvent *event) {
    const int key = event->key();
    // Auto-repeat is ignored so that holding the key emits clicked() only once.
    if (clickable_ && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && !event->isAutoRepeat()) {
        Q_EMIT clicked();
        return;
    }
    QWidget::keyPressEvent(event);
}

void Card::enterEvent(QEnterEvent *event) {
    if (clickable_) hover_.animateTo(1);
    QWidget::enterEvent(event);
}

void Card::leaveEvent(QEvent *event) {
    // Leaving also clears pressed_, so a press does not stay drawn after the pointer has left.
    hover_.animateTo(0);
    pressed_ = false;
    QWidget::leaveEvent(event);
}

void Card::focusInEvent(QFocusEvent *event) {
    // The focus reason is recorded before the repaint that may draw the ring.
    rememberFocusReason(this, event);
    QWidget::focusInEvent(event);
    update();
}

void Card::focusOutEvent(QFocusEvent *event) {
    QWidget::focusOutEvent(event);
    update();
}

}  // namespace nimbra
