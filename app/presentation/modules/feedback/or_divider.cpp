/*
 * Draws a centred caption with a one-pixel divider line on each side, stopping a fixed gap from
 * the caption's edges.
 */
#include "presentation/modules/feedback/or_divider.h"

#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/text_label.h"
#include "presentation/theme/theme_controller.h"

#include <QHBoxLayout>
#include <QPainter>

namespace nimbra {

OrDivider::OrDivider(const QString &text, QWidget *parent) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(tokens::focusMargin, tokens::space4, tokens::focusMargin, tokens::space4);
    row->setSpacing(tokens::space12);
    row->addStretch(1);
    label_ = new TextLabel(text, TextStyle::caption, TextTone::secondary, this);
    row->addWidget(label_);
    row->addStretch(1);
    // The divider takes the full width but only its own height.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    repaintOnThemeChange(this);
}

QString OrDivider::text() const { return label_->text(); }

void OrDivider::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QRect word = label_->geometry();
    // Adding 0.5 puts a one-pixel pen on a pixel centre, so the line is drawn sharp.
    const double y = word.center().y() + 0.5;
    const double gap = tokens::space12;
    painter.setPen(QPen(themeColors().divider, 1));
    // Inset like the fields around it, whose focus margins keep their edges off the border.
    painter.drawLine(QPointF(tokens::focusMargin, y), QPointF(word.left() - gap, y));
    // QRect::right() is one pixel short of the right edge, hence the + 1, and the gap matches the
    // layout spacing on the left side.
    painter.drawLine(QPointF(word.right() + 1 + gap, y), QPointF(width() - tokens::focusMargin, y));
}

}  // namespace nimbra
