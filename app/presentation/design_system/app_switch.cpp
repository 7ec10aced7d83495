/*
 * Paints a toggle switch and the widget that uses it. paintSwitch draws a pill-shaped track, whose
 * colour blends from off to on with the knob's position, and a round knob with a soft shadow.
 * AppSwitch feeds it an animated position that follows the checked state, and every animation step
 * calls update to repaint.
 */
#include "presentation/design_system/app_switch.h"

#include "presentation/design_system/design_tokens.h"
#include "presentation/design_system/painting.h"
#include "presentation/theme/theme_controller.h"

#include <QPainter>

namespace nimbra {

QSizeF switchTrackSize() { return {46, 28}; }

void paintSwitch(QPainter &painter, const QRectF &track, double position, bool enabled, double hover,
                 const AppColors &c) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor trackColor = mixColors(c.switchTrackOff, c.switchTrackOn, position);
    // Hover tints the track by up to 18%: towards the hover accent when the switch is mostly on,
    // towards the secondary text colour when mostly off.
    if (hover > 0) trackColor = mixColors(trackColor, position > 0.5 ? c.accentHover : c.textSecondary, 0.18 * hover);
    if (!enabled) trackColor = withAlpha(trackColor, 0.45);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    const double radius = track.height() / 2;
    painter.drawRoundedRect(track, radius, radius);

    const double inset = 3;
    const double thumb = track.height() - 2 * inset;
    // Position 0 puts the knob at the left inset and 1 at the right: on a 46x28 track the 22-pixel
    // knob moves from left + 3 to left + 21.
    const double x = track.left() + inset + (track.width() - 2 * inset - thumb) * position;
    const QRectF knob(x, track.top() + inset, thumb, thumb);
    painter.setBrush(withAlpha(QColor(0, 0, 0), 0.18));
    // The shadow is the knob shifted down one pixel and grown by half a pixel on each side.
    painter.drawEllipse(knob.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5));
    painter.setBrush(enabled ? c.switchThumb : mixColors(c.switchThumb, c.disabledFill, 0.4));
    painter.drawEllipse(knob);
    painter.restore();
}

AppSwitch::AppSwitch(QWidget *parent) : PaintedButton(parent), position_(motion::normal, QEasingCurve::OutCubic) {
    setCheckable(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        // A change before the switch is on screen needs no slide.
        if (isVisible()) position_.animateTo(on ? 1 : 0);
        else position_.jumpTo(on ? 1 : 0);
    });
    connect(&position_, &Animation::valueChanged, this, [this] { update(); });
}

QSize AppSwitch::sizeHint() const {
    const QSizeF track = switchTrackSize();
    return {int(track.width()) + 2 * tokens::focusMargin, int(track.height()) + 2 * tokens::focusMargin};
}

void AppSwitch::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QSizeF size = switchTrackSize();
    // The track is centred in the widget, leaving the focus margin around it free for the ring.
    const QRectF track(QPointF(rect().center().x() + 0.5 - size.width() / 2, rect().center().y() + 0.5 - size.height() / 2), size);
    paintSwitch(painter, track, position_.value(), isEnabled(), hoverProgress(), themeColors());
    if (showsFocus()) paintFocusRing(painter, track, size.height() / 2, themeColors().focusRing);
}

}  // namespace nimbra
