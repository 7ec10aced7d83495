/*
 * Lays out and paints a button-like row with an optional icon tile on the left, a title, a
 * subtitle wrapped to at most two lines, and a trailing area whose width and painting come from
 * the subclass's trailingWidth and paintTrailing. heightForWidth and paintEvent share the same
 * width arithmetic (textLeft and subtitleRect), so the height a layout asks for matches the lines
 * that are drawn. Setters that change the text or the icon call updateGeometry because the height
 * changes with them; tone and divider only repaint.
 */
#include "presentation/design_system/list_row.h"

#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/painting.h"
#include "presentation/design_system/typography.h"
#include "presentation/theme/theme_controller.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace nimbra {

namespace {
// The left inset of the icon or text, and also the right inset of the trailing area.
constexpr double padding = 16;
constexpr double tileSide = 36;
constexpr double trailingGap = 12;
constexpr double lineGap = 3;

QFont titleFont() { return Typography::font(TextStyle::body, QFont::Medium); }
QFont subtitleFont() { return Typography::font(TextStyle::caption, QFont::Normal); }

// The subtitle cut to at most two lines of `width`, the second elided.
QStringList wrapTwoLines(const QString &text, const QFont &font, double width) {
    QStringList lines;
    // An empty subtitle or a zero width gives an empty list, which callers take as no subtitle and
    // then add no line gap.
    if (text.isEmpty() || width <= 0) return lines;
    QTextLayout layout(text, font);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // Once one line is stored, the second is not cut where the layout breaks it: the whole
        // remaining text from its start is flattened by simplified and elided to the width, so
        // text needing three or more lines ends with an ellipsis on the second.
        if (lines.size() == 1) {
            // The last line gets the rest of the text, elided.
            const QFontMetrics metrics(font);
            lines.append(metrics.elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, int(width)));
            break;
        }
        // trimmed drops the space the layout leaves at the break.
        lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}
}  // namespace

ListRow::ListRow(const QString &title, QWidget *parent) : PaintedButton(parent) {
    setText(title);
    // Expanding horizontally fills the card's width; the height comes from heightForWidth.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ListRow::setTitle(const QString &title) {
    setText(title);
    // The title's width feeds sizeHint, so the layout must be told.
    updateGeometry();
    update();
}

void ListRow::setSubtitle(const QString &subtitle) {
    subtitle_ = subtitle;
    updateGeometry();
    update();
}

void ListRow::setLeadingIcon(std::optional<Icon> icon) {
    icon_ = icon;
    updateGeometry();
    update();
}

// The tone changes only colours, not the geometry.
void ListRow::setTone(RowTone tone) {
    tone_ = tone;
    update();
}

void ListRow::setShowsDivider(bool shows) {
    divider_ = shows;
    update();
}

// With no icon the text starts at 16; with an icon it starts after the 36 tile and a 14 gap, at 16
// + 36 + 14 = 66.
double ListRow::textLeft() const { return padding + (icon_ ? tileSide + 14 : 0); }

QRectF ListRow::subtitleRect(double width) const {
    // Example: a width of 400, an icon and a trailing width of 40 leave 400 - 66 - 16 - 40 - 12 =
    // 266. The clamp at zero makes a very narrow row give no subtitle lines. Only x and the width
    // of this rect are used.
    return QRectF(textLeft(), 0, std::max(0.0, width - textLeft() - padding - trailingWidth() - trailingGap), 0);
}

int ListRow::heightForWidth(int width) const {
    const QFontMetricsF title(titleFont());
    double height = title.height();
    const QStringList lines = wrapTwoLines(subtitle_, subtitleFont(), subtitleRect(width).width());
    if (!lines.isEmpty()) height += lineGap + lines.size() * QFontMetricsF(subtitleFont()).height();
    // The title line, plus the gap and the subtitle lines, plus 14 above and below, rounded up and
    // never below tokens::rowHeight.
    return std::max(tokens::rowHeight, int(std::ceil(height + 2 * 14)));
}

QSize ListRow::sizeHint() const {
    const QFontMetrics metrics(titleFont());
    const int width = int(textLeft() + metrics.horizontalAdvance(text()) + trailingGap + trailingWidth() + padding);
    // The width is what the title needs on one line, at least 240. The height is measured at a
    // width of at least 320, so a short title does not make the subtitle wrap as if the row were
    // narrow.
    return {std::max(width, 240), heightForWidth(std::max(width, 320))};
}

QSize ListRow::minimumSizeHint() const { return {160, tokens::rowHeight}; }

void ListRow::paintEvent(QPaintEvent *) {
    const AppColors &c = themeColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect());

    // A pressed row shows the full tint; otherwise the hover animation's progress sets the tint's
    // alpha.
    const double hover = isDown() ? 1.0 : hoverProgress();
    if (hover > 0 && isInteractive()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(c.surfaceHover, hover));
        painter.drawRoundedRect(area.adjusted(4, 2, -4, -2), tokens::radiusMedium - 4, tokens::radiusMedium - 4);
    }

    const bool enabled = isEnabled();
    // The disabled colour wins over the danger tone.
    const QColor titleColor = !enabled ? c.textDisabled : tone_ == RowTone::danger ? c.danger : c.textPrimary;
    if (icon_) {
        const QRectF tile(padding, area.center().y() - tileSide / 2, tileSide, tileSide);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tone_ == RowTone::danger ? withAlpha(c.danger, 0.12) : c.accentSoft);
        painter.drawRoundedRect(tile, 10, 10);
        const QColor iconColor = !enabled ? c.textDisabled : tone_ == RowTone::danger ? c.danger : c.accentText;
        // The icon is inset by 8 inside the 36 tile, so it is drawn in a 20 by 20 square.
        paintIcon(painter, *icon_, tile.adjusted(8, 8, -8, -8), iconColor);
    }

    const double textWidth = subtitleRect(area.width()).width();
    const QStringList lines = wrapTwoLines(subtitle_, subtitleFont(), textWidth);
    const QFontMetricsF titleMetrics(titleFont());
    const QFontMetricsF subMetrics(subtitleFont());
    double blockHeight = titleMetrics.height();
    if (!lines.isEmpty()) blockHeight += lineGap + lines.size() * subMetrics.height();
    // The title and subtitle block is centred vertically. Example: a 20-high title and two 16-high
    // lines give 20 + 3 + 32 = 55, so in a 72-high row the block starts at 36 - 27.5 = 8.5.
    double y = area.center().y() - blockHeight / 2;

    painter.setFont(titleFont());
    painter.setPen(titleColor);
    painter.drawText(QRectF(textLeft(), y, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(text(), Qt::ElideRight, textWidth));
    y += titleMetrics.height() + lineGap;
    painter.setFont(subtitleFont());
    painter.setPen(enabled ? c.textSecondary : c.textDisabled);
    for (const QString &line : lines) {
        painter.drawText(QRectF(textLeft(), y, textWidth, subMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += subMetrics.height();
    }

    const double trailing = trailingWidth();
    // The trailing area spans the full row height and ends at the right padding.
    if (trailing > 0) paintTrailing(painter, QRectF(area.right() - padding - trailing, area.top(), trailing, area.height()));

    if (divider_) {
        painter.setPen(QPen(c.divider, 1));
        // The divider starts at the text rather than the icon. It is drawn at bottom - 0.5 so that
        // a 1-wide line covers one pixel row.
        painter.drawLine(QPointF(textLeft(), area.bottom() - 0.5), QPointF(area.right(), area.bottom() - 0.5));
    }
    if (showsFocus()) paintFocusRing(painter, area.adjusted(6, 4, -6, -4), tokens::radiusMedium - 4, c.focusRing);
}

}  // namespace nimbra
