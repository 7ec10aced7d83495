/*
 * Draws the trailing part of a list row: an optional value, then a chevron or a check mark at the
 * right edge. trailingWidth tells ListRow how much width to reserve, and paintTrailing fills that
 * area using the same constants and font, so the two must change together. Each setter calls
 * updateGeometry because the reserved width depends on the value, the chevron and the mark.
 */
#include "presentation/design_system/chevron_row.h"

#include "presentation/design_system/typography.h"
#include "presentation/theme/theme_controller.h"

#include <QFontMetricsF>
#include <QPainter>

namespace nimbra {

namespace {
constexpr double chevronSide = 18;
constexpr double valueGap = 6;
constexpr double maxValueWidth = 140;
QFont valueFont() { return Typography::font(TextStyle::body, QFont::Normal); }
}  // namespace

ChevronRow::ChevronRow(const QString &title, QWidget *parent) : ListRow(title, parent) {}

void ChevronRow::setValue(const QString &value) {
    value_ = value;
    updateGeometry();
    update();
}

void ChevronRow::setShowsChevron(bool shows) {
    chevron_ = shows;
    updateGeometry();
    update();
}

void ChevronRow::setMarked(bool marked) {
    marked_ = marked;
    setAccessibleDescription(marked ? tr("Selected") : QString());
    updateGeometry();
    update();
}

// For example, a value 30 pixels wide gives 31 + 6 + 18 = 55 when a glyph is shown, or 31 without
// one. A long value counts as 140 pixels.
double ChevronRow::trailingWidth() const {
    const bool glyph = chevron_ || marked_;
    double width = glyph ? chevronSide : 0;
    if (!value_.isEmpty()) {
        // The extra pixel gives slack so that rounding does not elide a value that just fits.
        width += std::min(maxValueWidth, QFontMetricsF(valueFont()).horizontalAdvance(value_) + 1) + (glyph ? valueGap : 0);
    }
    return width;
}

void ChevronRow::paintTrailing(QPainter &painter, const QRectF &area) {
    const AppColors &c = themeColors();
    double right = area.right();
    if (chevron_ || marked_) {
        const QRectF glyph(right - chevronSide, area.center().y() - chevronSide / 2, chevronSide, chevronSide);
        // The mark takes precedence over the chevron when both are set.
        if (marked_) paintIcon(painter, Icon::check, glyph, isEnabled() ? c.accentText : c.textDisabled);
        else paintIcon(painter, Icon::chevronRight, glyph, isEnabled() ? c.textSecondary : c.textDisabled);
        // Steps left past the glyph and the gap, mirroring the width counted in trailingWidth.
        right -= chevronSide + valueGap;
    }
    if (!value_.isEmpty()) {
        const QFontMetricsF metrics(valueFont());
        const double width = std::min(maxValueWidth, metrics.horizontalAdvance(value_) + 1);
        painter.setFont(valueFont());
        painter.setPen(isEnabled() ? c.textSecondary : c.textDisabled);
        // The value is elided within the same capped width and right-aligned against the glyph.
        painter.drawText(QRectF(right - width, area.top(), width, area.height()), Qt::AlignRight | Qt::AlignVCenter,
                         metrics.elidedText(value_, Qt::ElideRight, width));
    }
}

}  // namespace nimbra
