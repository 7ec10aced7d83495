/*
 * Paints the delay badge in one of three forms. With a delay to show, it is a tinted pill with a
 * dot and the delay text in the level's colour. With no delay text, it is a round refresh button.
 * While testing, it is a shimmering pill. The text comes from PingFormatter through shownText,
 * which also decides between the first two forms. sizeHint and paintEvent use the same padding,
 * dot and gap constants, scaled by scale_, so any change must be made in both.
 */
#include "presentation/design_system/delay_badge.h"

#include "presentation/design_system/icons.h"
#include "presentation/design_system/painting.h"
#include "presentation/design_system/shimmer.h"
#include "presentation/design_system/typography.h"
#include "presentation/theme/theme_controller.h"

#include <QPainter>

namespace nimbra {

namespace {
constexpr double baseHeight = 32;
constexpr double basePadding = 12;
constexpr double dotSide = 8;
constexpr double dotGap = 7;
}  // namespace

DelayBadge::DelayBadge(QWidget *parent) : PaintedButton(parent) {
    setFont(Typography::font(TextStyle::label));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    refreshAccessibleName();
}

void DelayBadge::setDelay(const std::optional<QString> &delay) {
    delay_ = delay;
    refreshAccessibleName();
    updateGeometry();
    update();
}

void DelayBadge::setTesting(bool testing) {
    setBusy(testing);
    // Busy swaps the badge for a shimmer of fixed width, so the size hint changes.
    updateGeometry();
}

void DelayBadge::setScale(double scale) {
    scale_ = std::clamp(scale, 0.4, 1.0);
    QFont f = Typography::font(TextStyle::label);
    // The label font shrinks with the scale but never below 8 pixels.
    f.setPixelSize(std::max(8, qRound(f.pixelSize() * scale_)));
    setFont(f);
    updateGeometry();
    update();
}

QString DelayBadge::shownText() const {
    // A placeholder delay shows no text, and the badge then acts as the test button.
    if (PingFormatter::isPlaceholder(delay_)) return QString();
    return PingFormatter::withUnit(*delay_);
}

void DelayBadge::refreshAccessibleName() {
    const QString text = shownText();
    // The tooltip appears only for the refresh form, since otherwise the delay text is already
    // visible.
    setAccessibleName(text.isEmpty() ? tr("Test the delay") : text);
    setToolTip(text.isEmpty() ? tr("Test the delay") : QString());
}

QSize DelayBadge::sizeHint() const {
    const double height = baseHeight * scale_;
    // While testing, the badge is 76 by 32 pixels at scale 1.
    if (isBusy()) return {int(std::ceil(76 * scale_)), int(std::ceil(height))};
    const QString text = shownText();
    if (text.isEmpty()) return {int(std::ceil(height)), int(std::ceil(height))};
    // A padding on each side plus the dot and its gap. For example, text 40 pixels wide at scale 1
    // gives 40 + 24 + 15 = 79, so the badge is 79 by 32.
    const double width = QFontMetricsF(font()).horizontalAdvance(text) + 2 * basePadding * scale_ + (dotSide + dotGap) * scale_;
    return {int(std::ceil(width)), int(std::ceil(height))};
}

void DelayBadge::paintEvent(QPaintEvent *) {
    const AppColors &c = themeColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = pill.height() / 2;
    if (isBusy()) {
        paintShimmer(painter, pill, radius, c);
        return;
    }
    const QString text = shownText();
    // Holding the button down counts as full hover.
    const double hover = isDown() ? 1.0 : hoverProgress();
    if (text.isEmpty()) {
        painter.setPen(Qt::NoPen);
        // The circle starts halfway towards the hover colour and reaches it fully on hover.
        painter.setBrush(mixColors(c.surface, c.surfaceHover, 0.5 + 0.5 * hover));
        painter.drawEllipse(pill);
        // The refresh icon spans 56 % of the pill's height and is centred in it.
        const double icon = pill.height() * 0.56;
        paintIcon(painter, Icon::refresh, QRectF(pill.center().x() - icon / 2, pill.center().y() - icon / 2, icon, icon),
                  c.textSecondary);
    } else {
        const QColor tone = PingFormatter::colorOf(level(), c);
        painter.setPen(Qt::NoPen);
        // The pill's tint rises from 14 % to 22 % of the tone's alpha on hover.
        painter.setBrush(withAlpha(tone, 0.14 + 0.08 * hover));
        painter.drawRoundedRect(pill, radius, radius);
        const double dot = dotSide * scale_;
        const double x = pill.left() + basePadding * scale_;
        painter.setBrush(tone);
        painter.drawEllipse(QRectF(x, pill.center().y() - dot / 2, dot, dot));
        painter.setFont(font());
        painter.setPen(tone);
        const double textLeft = x + dot + dotGap * scale_;
        // The text runs from after the dot to the pill's edge. The right padding is the second
        // basePadding counted in sizeHint.
        painter.drawText(QRectF(textLeft, pill.top(), pill.right() - textLeft, pill.height()), Qt::AlignVCenter | Qt::AlignLeft, text);
    }
    if (showsFocus()) {
        // The pill fills the widget, so its ring is drawn on its edge.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(c.focusRing, 2));
        painter.drawRoundedRect(pill.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }
}

}  // namespace nimbra
