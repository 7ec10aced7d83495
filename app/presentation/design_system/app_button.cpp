/*
 * Draws the application's push button by hand on top of PaintedButton. sizeHint makes room for the
 * label, the optional icon and the focus margins. paintEvent fills the rounded frame according to
 * the variant, then draws either a spinner or the icon and elided label, centred in the frame.
 * Changing variant, icon or compact calls update; the two that change size also call
 * updateGeometry, so layouts ask for a new hint.
 */
#include "presentation/design_system/app_button.h"

#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/painting.h"
#include "presentation/design_system/spinner.h"
#include "presentation/design_system/typography.h"
#include "presentation/theme/theme_controller.h"

#include <QFontMetrics>
#include <QPainter>

namespace nimbra {

namespace {
constexpr int horizontalPadding = 24;
constexpr int iconSide = 20;
constexpr int iconGap = 8;
}  // namespace

AppButton::AppButton(const QString &text, ButtonVariant variant, QWidget *parent)
    : PaintedButton(parent), variant_(variant) {
    setText(text);
    setFont(Typography::font(TextStyle::label));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void AppButton::setVariant(ButtonVariant variant) {
    variant_ = variant;
    update();
}

void AppButton::setLeadingIcon(std::optional<Icon> icon) {
    icon_ = icon;
    updateGeometry();
    update();
}

void AppButton::setCompact(bool compact) {
    compact_ = compact;
    updateGeometry();
    update();
}

QSize AppButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // Width is the label plus padding on both sides: a 60-pixel label gives 60 + 48 = 108
    // normally, or 60 + 28 = 88 when compact.
    int width = metrics.horizontalAdvance(text()) + 2 * (compact_ ? 14 : horizontalPadding);
    if (icon_) width += (compact_ ? 18 : iconSide) + (compact_ ? 6 : iconGap);
    const int base = compact_ ? 36 : variant_ == ButtonVariant::text ? 40 : tokens::buttonHeight;
    const int height = base + 2 * tokens::focusMargin;
    // The width is at least the height, so a short or empty label still gives a button no narrower
    // than it is tall, plus the focus margin on each side.
    return {std::max(width, height) + 2 * tokens::focusMargin, height};
}

// The minimum is a square of the preferred height, so layouts may squeeze the label, which is then
// elided, but not the height.
QSize AppButton::minimumSizeHint() const { return {sizeHint().height(), sizeHint().height()}; }

void AppButton::paintEvent(QPaintEvent *) {
    const AppColors &c = themeColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double m = tokens::focusMargin;
    // The outer focus margin is left empty for the focus ring drawn last.
    const QRectF frame = QRectF(rect()).adjusted(m, m, -m, -m);
    // Text and compact buttons are pill-shaped, with a radius of half the frame height.
    const double radius = variant_ == ButtonVariant::text || compact_ ? frame.height() / 2 : tokens::radiusMedium;
    const bool enabled = isEnabled();
    // A busy button never looks pressed.
    const bool down = isDown() && !isBusy();
    const double hover = hoverProgress();

    QColor fill = Qt::transparent;
    QColor border = Qt::transparent;
    QColor content = c.textPrimary;
    switch (variant_) {
    case ButtonVariant::primary:
    case ButtonVariant::destructive: {
        // On dark backgrounds the light danger tone is for text; fills take it darker.
        const QColor danger = c.isDark ? mixColors(c.danger, QColor(0, 0, 0), 0.2) : c.danger;
        const QColor base = variant_ == ButtonVariant::primary ? c.accent : danger;
        const QColor hovered = variant_ == ButtonVariant::primary ? c.accentHover : mixColors(danger, Qt::white, 0.12);
        const QColor pressed = variant_ == ButtonVariant::primary ? c.accentPressed : mixColors(danger, Qt::black, 0.15);
        // The hover progress blends the base colour towards the hover colour; pressing overrides
        // the blend with the pressed colour.
        fill = down ? pressed : mixColors(base, hovered, hover);
        content = c.onAccent;
        if (!enabled) {
            fill = c.disabledFill;
            content = c.textDisabled;
        }
        break;
    }
    case ButtonVariant::secondary:
        fill = down ? c.surfaceHover : withAlpha(c.surfaceHover, hover);
        border = enabled ? c.outline : c.disabledFill;
        content = enabled ? c.textPrimary : c.textDisabled;
        break;
    case ButtonVariant::text:
        fill = down ? withAlpha(c.accentSoft, 1.6) : withAlpha(c.accentSoft, hover);
        content = enabled ? c.accentText : c.textDisabled;
        break;
    }

    painter.setPen(border.alpha() > 0 ? QPen(border, 1.5) : Qt::NoPen);
    painter.setBrush(fill);
    // The 1.5-wide pen is centred on the path, so insetting by half of it keeps the whole border
    // inside the frame.
    const double penInset = border.alpha() > 0 ? 0.75 : 0;
    painter.drawRoundedRect(frame.adjusted(penInset, penInset, -penInset, -penInset), radius, radius);

    if (isBusy()) {
        const double side = 22;
        paintSpinner(painter, QRectF(frame.center().x() - side / 2, frame.center().y() - side / 2, side, side), content, 2.2);
    } else {
        const QFontMetrics metrics(font());
        const double side = compact_ ? 18 : iconSide;
        const double gap = compact_ ? 6 : iconGap;
        // Room for the label is the frame minus the inner padding (16 per side, 10 when compact)
        // and the icon with its gap. Negative room is clamped to zero below, which elides the
        // label.
        const int available = int(frame.width()) - 2 * (compact_ ? 10 : 16) - (icon_ ? int(side + gap) : 0);
        const QString label = metrics.elidedText(text(), Qt::ElideRight, std::max(0, available));
        const double textWidth = metrics.horizontalAdvance(label);
        const double total = textWidth + (icon_ ? side + gap : 0);
        // The icon and the label are centred together as one group, with the icon leading.
        double x = frame.center().x() - total / 2;
        if (icon_) {
            paintIcon(painter, *icon_, QRectF(x, frame.center().y() - side / 2.0, side, side), content);
            x += side + gap;
        }
        painter.setFont(font());
        painter.setPen(content);
        painter.drawText(QRectF(x, frame.top(), textWidth + 1, frame.height()), Qt::AlignVCenter | Qt::AlignLeft, label);
    }

    if (showsFocus()) paintFocusRing(painter, frame, radius, c.focusRing);
}

}  // namespace nimbra
