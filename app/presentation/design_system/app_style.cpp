/*
 * Replaces the Fusion style's scroll bars with thin rounded handles and leaves every other control
 * as Fusion draws it. handleRect sizes and places the handle from the slider's range and page
 * step. subControlRect derives the groove, the handle and the two page areas from it;
 * hitTestComplexControl tests those same rectangles, and drawComplexControl paints only the
 * handle, so layout, hits and painting agree. pixelMetric gives scroll areas the bar's thickness
 * and minimum handle length.
 */
#include "app_style.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOptionSlider>

#include <algorithm>

namespace nimbra {

namespace {

constexpr int kMinimumHandle = 32;
constexpr qreal kHandleInset = 2.5;

// The handle's place along the groove for the slider's value and page size.
QRect handleRect(const QStyleOptionSlider &slider, const QRect &groove) {
    const bool vertical = slider.orientation == Qt::Vertical;
    const int length = vertical ? groove.height() : groove.width();
    // The range is computed in 64 bits so extreme minimum and maximum values cannot overflow the
    // subtraction.
    const qint64 range = qint64(slider.maximum) - slider.minimum;
    int handle = length;
    if (range > 0) {
        // The handle's share of the groove is the page over page plus range: length 300, range 700
        // and page 300 give 300 * 300 / 1000 = 90.
        handle = int(qint64(length) * slider.pageStep / (range + slider.pageStep));
        // The handle is at least 32 long, unless the groove itself is shorter.
        handle = std::clamp(handle, std::min(kMinimumHandle, length), length);
    }
    // The handle travels over the groove length less its own length, so at the maximum it ends
    // flush with the groove's end.
    const int start = QStyle::sliderPositionFromValue(slider.minimum, slider.maximum, slider.sliderPosition,
                                                      length - handle, slider.upsideDown);
    return vertical ? QRect(groove.left(), groove.top() + start, groove.width(), handle)
                    : QRect(groove.left() + start, groove.top(), handle, groove.height());
}

}  // namespace

AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void AppStyle::install() {
    // An AppStyle that is already set is kept, so later calls return here.
    if (dynamic_cast<AppStyle *>(QApplication::style())) return;
    QApplication::setStyle(new AppStyle());
}

int AppStyle::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const {
    if (metric == PM_ScrollBarExtent) return kScrollBarExtent;
    if (metric == PM_ScrollBarSliderMin) return kMinimumHandle;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

QRect AppStyle::subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl subControl,
                               const QWidget *widget) const {
    const auto *slider = qstyleoption_cast<const QStyleOptionSlider *>(option);
    // Any other control, or an option that is not a slider option, goes to Fusion unchanged.
    if (control != CC_ScrollBar || !slider) return QProxyStyle::subControlRect(control, option, subControl, widget);
    const QRect groove = option->rect;
    const QRect handle = handleRect(*slider, groove);
    const bool vertical = slider->orientation == Qt::Vertical;
    switch (subControl) {
    case SC_ScrollBarGroove: return groove;
    case SC_ScrollBarSlider: return handle;
    case SC_ScrollBarSubPage:
        // The page areas are the groove on either side of the handle; the -1 and +1 keep them from
        // overlapping the handle's edge pixels.
        return vertical ? QRect(groove.topLeft(), QPoint(groove.right(), handle.top() - 1))
                        : QRect(groove.topLeft(), QPoint(handle.left() - 1, groove.bottom()));
    case SC_ScrollBarAddPage:
        return vertical ? QRect(QPoint(groove.left(), handle.bottom() + 1), groove.bottomRight())
                        : QRect(QPoint(handle.right() + 1, groove.top()), groove.bottomRight());
    default: return QRect();  // no arrow buttons
    }
}

QStyle::SubControl AppStyle::hitTestComplexControl(ComplexControl control, const QStyleOptionComplex *option,
                                                   const QPoint &position, const QWidget *widget) const {
    if (control != CC_ScrollBar) return QProxyStyle::hitTestComplexControl(control, option, position, widget);
    // Only the handle and the two page areas can be hit, since the bar has no arrow buttons.
    for (const SubControl part : {SC_ScrollBarSlider, SC_ScrollBarSubPage, SC_ScrollBarAddPage}) {
        if (subControlRect(control, option, part, widget).contains(position)) return part;
    }
    return SC_None;
}

void AppStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                                  const QWidget *widget) const {
    const auto *slider = qstyleoption_cast<const QStyleOptionSlider *>(option);
    if (control != CC_ScrollBar || !slider) return QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (slider->maximum <= slider->minimum) return;  // nothing to scroll: no bar at all
    // The handle is drawn in the text colour at 25% opacity, rising to 45% under the mouse or
    // while pressed.
    const bool active = (option->state & (State_MouseOver | State_Sunken)) != 0;
    QColor color = option->palette.color(QPalette::WindowText);
    color.setAlphaF(active ? 0.45 : 0.25);
    const QRectF handle = QRectF(subControlRect(control, option, SC_ScrollBarSlider, widget))
                              .adjusted(kHandleInset, kHandleInset, -kHandleInset, -kHandleInset);
    const qreal radius = std::min(handle.width(), handle.height()) / 2.0;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(color);
    painter->drawRoundedRect(handle, radius, radius);
    painter->restore();
}

int AppStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                        QStyleHintReturn *returnData) const {
    // A click on the track jumps there, as on touch-era desktops.
    if (hint == SH_ScrollBar_LeftClickAbsolutePosition) return 1;
    // Returning 0 turns off the scroll bar's context menu.
    if (hint == SH_ScrollBar_ContextMenu) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

}  // namespace nimbra
