/*
 * Sets a label's font from the type scale and its text colour from a tone in the current theme,
 * re-applying the colour whenever the theme's colours change. With elision on, the label paints
 * its own single line cut with an ellipsis instead of using QLabel's painting.
 */
#include "presentation/design_system/text_label.h"

#include "presentation/theme/theme_controller.h"

#include <QPainter>

namespace nimbra {

TextLabel::TextLabel(const QString &text, TextStyle style, TextTone tone, QWidget *parent)
    : QLabel(text, parent), tone_(tone) {
    setFont(Typography::font(style));
    setTextFormat(Qt::PlainText);
    // The lambda runs with this label as context, so the connection ends when the label is
    // destroyed.
    connect(&ThemeController::current(), &ThemeController::colorsChanged, this, [this] { applyColor(); });
    applyColor();
}

void TextLabel::setTextStyle(TextStyle style, std::optional<QFont::Weight> weight) {
    setFont(Typography::font(style, weight));
}

void TextLabel::setTone(TextTone tone) {
    tone_ = tone;
    applyColor();
}

void TextLabel::applyColor() {
    const AppColors &c = themeColors();
    // Starting from the primary colour means a tone value outside the switch still gets a colour.
    QColor color = c.textPrimary;
    switch (tone_) {
    case TextTone::primary: color = c.textPrimary; break;
    case TextTone::secondary: color = c.textSecondary; break;
    case TextTone::disabled: color = c.textDisabled; break;
    case TextTone::accent: color = c.accentText; break;
    case TextTone::success: color = c.success; break;
    case TextTone::warning: color = c.warning; break;
    case TextTone::danger: color = c.danger; break;
    case TextTone::onAccent: color = c.onAccent; break;
    }
    QPalette p = palette();
    // Both roles get the colour; the elided paint path reads WindowText.
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    setPalette(p);
}

}  // namespace nimbra

namespace nimbra {

void TextLabel::setElided(bool elided) {
    elided_ = elided;
    // Elided text is drawn as one line, so wrapping is switched off; turning elision off again
    // does not switch wrapping back on.
    if (elided) setWordWrap(false);
    updateGeometry();
    update();
}

QSize TextLabel::minimumSizeHint() const {
    if (!elided_) return QLabel::minimumSizeHint();
    const QFontMetrics metrics(font());
    // The minimum width is three ellipsis widths (a 5 px ellipsis gives 15 px), so layouts may
    // squeeze the label well below its text's width; the height stays QLabel's.
    return {metrics.horizontalAdvance(QStringLiteral("\u2026")) * 3, QLabel::minimumSizeHint().height()};
}

void TextLabel::paintEvent(QPaintEvent *event) {
    if (!elided_) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect area = contentsRect();
    // The text is cut at the right to the contents width and drawn with the label's alignment, in
    // the disabled colour group when the label is disabled.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(area, int(alignment()), shown);
}

}  // namespace nimbra
