/*
 * Maps a logical window width to one of five ranges by lower bounds, and gives each range a
 * display name and its starting width.
 */
#include "presentation/theme/width_range.h"

namespace nimbra {

WidthRange widthRangeFor(double width) {
    // Bounds are tested from the widest down, so each test needs only its lower edge; for example,
    // 411.9 fails 412 and lands in phone.
    if (width >= 801) return WidthRange::desktop;
    if (width >= 451) return WidthRange::tablet;
    if (width >= 412) return WidthRange::mediumPhone;
    if (width >= 376) return WidthRange::phone;
    return WidthRange::mobile;
}

QString widthRangeName(WidthRange range) {
    switch (range) {
    case WidthRange::mobile: return QStringLiteral("MOBILE");
    case WidthRange::phone: return QStringLiteral("PHONE");
    case WidthRange::mediumPhone: return QStringLiteral("MEDIUM_PHONE");
    case WidthRange::tablet: return QStringLiteral("TABLET");
    case WidthRange::desktop: return QStringLiteral("DESKTOP");
    }
    return {};
}

int widthRangeStart(WidthRange range) {
    switch (range) {
    case WidthRange::mobile: return 0;
    case WidthRange::phone: return 376;
    case WidthRange::mediumPhone: return 412;
    case WidthRange::tablet: return 451;
    case WidthRange::desktop: return 801;
    }
    return 0;
}

}  // namespace nimbra
