#pragma once

#include <QString>

namespace nimbra {

// The named window-width ranges every screen is laid out under (logical pixels).
enum class WidthRange { mobile, phone, mediumPhone, tablet, desktop };

// The range of a window `width` wide. A range starts at its lower bound and holds
// every width below the next one, so 800.5 is still TABLET and DESKTOP starts at 801.
WidthRange widthRangeFor(double width);
// "MOBILE", "PHONE", "MEDIUM_PHONE", "TABLET" or "DESKTOP".
QString widthRangeName(WidthRange range);
// The smallest width of a range.
int widthRangeStart(WidthRange range);

}  // namespace nimbra
