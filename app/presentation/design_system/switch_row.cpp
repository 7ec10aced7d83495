/*
 * Adds an animated switch to a ListRow: toggled drives an Animation that repaints the row, and
 * paintTrailing draws the switch right-aligned at the animation's position.
 */
#include "presentation/design_system/switch_row.h"

#include "presentation/design_system/app_switch.h"
#include "presentation/theme/theme_controller.h"

namespace nimbra {

SwitchRow::SwitchRow(const QString &title, QWidget *parent) : ListRow(title, parent), position_(motion::normal) {
    setCheckable(true);
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        // A hidden row jumps straight to the new position, so it shows no animation when it next
        // appears.
        if (isVisible()) position_.animateTo(on ? 1 : 0);
        else position_.jumpTo(on ? 1 : 0);
    });
    connect(&position_, &Animation::valueChanged, this, [this] { update(); });
}

double SwitchRow::trailingWidth() const { return switchTrackSize().width(); }

void SwitchRow::paintTrailing(QPainter &painter, const QRectF &area) {
    const QSizeF size = switchTrackSize();
    const QRectF track(QPointF(area.right() - size.width(), area.center().y() - size.height() / 2), size);
    paintSwitch(painter, track, position_.value(), isEnabled(), hoverProgress(), themeColors());
}

}  // namespace nimbra
