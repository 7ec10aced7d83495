/*
 * Lays out the home view's width and height. HomeDock places three children inside the host: the
 * docked server list, the drag divider and the content column. It switches between docked and
 * full-width by the host's width range, builds the list lazily, and keeps the list's width as a
 * fraction that a drag changes and the preferences store. HomeScale turns the height left over by
 * the fixed rows into one factor between 0 and 1. It applies that factor to the timer, the status
 * line, the connect button, the badge and the flag.
 */
#include "presentation/modules/home/home_layout.h"

#include "core/async/task_utils.h"
#include "core/preferences/preferences.h"
#include "presentation/design_system/connect_button.h"
#include "presentation/design_system/delay_badge.h"
#include "presentation/design_system/rounded_flag.h"
#include "presentation/design_system/text_label.h"
#include "presentation/design_system/typography.h"
#include "presentation/modules/home/home_widgets.h"
#include "presentation/theme/width_range.h"

#include <algorithm>

namespace nimbra {

// ---- Dock --------------------------------------------------------------------------

HomeDock::HomeDock(QWidget *host, QWidget *content, std::function<QWidget *(QWidget *)> makeList,
                   std::shared_ptr<Preferences> preferences)
    : QObject(host), host_(host), content_(content), makeList_(std::move(makeList)),
      preferences_(std::move(preferences)), handle_(new DockHandle(host)) {
    handle_->hide();
    // The drag is measured from the width the list had when it began; with no list this starts
    // from 0, and the clamp below lifts it to the minimum.
    connect(handle_, &DockHandle::dragStarted, this, [this] { dragStartWidth_ = list_ ? list_->width() : 0; });
    connect(handle_, &DockHandle::dragged, this, [this](int distance) {
        const int w = host_->width();
        // Example: a 1000-pixel window allows 370 to 673 pixels. In a 600-pixel window w − 327 is
        // 273, so the upper bound becomes 370 and the list keeps its minimum even though the
        // content gets less than its own minimum.
        const int listWidth = std::clamp(dragStartWidth_ + distance, kDockMinWidth, std::max(kDockMinWidth, w - kContentMinWidth));
        setFraction(double(listWidth) / double(w), false);
    });
    // While dragging, the fraction is only laid out; it is written to the preferences once, when
    // the drag ends.
    connect(handle_, &DockHandle::dragFinished, this, [this] { setFraction(fraction_, true); });
}

// Example: 0.5 of 1200 gives 600, inside [370, 873]; 0.2 of 1200 gives 240, raised to 370.
int HomeDock::dockedListWidth(int windowWidth, double fraction) {
    const int width = qRound(fraction * windowWidth);
    return std::clamp(width, kDockMinWidth, std::max(kDockMinWidth, windowWidth - kContentMinWidth));
}

void HomeDock::restoreFraction() {
    if (preferences_) spawn(loadFraction());
}

// The read is tied to the dock's lifetime token. A missing value, or one at or outside 0 and 1,
// leaves the current fraction (0.5 at first).
QCoro::Task<> HomeDock::loadFraction() {
    auto reading = guard(lifetime_.token(), preferences_->dockedServerListFraction());
    const std::optional<double> fraction = co_await std::move(reading);
    if (fraction && *fraction > 0 && *fraction < 1) setFraction(*fraction, false);
}

void HomeDock::setFraction(double fraction, bool store) {
    fraction_ = fraction;
    relayout();
    if (store && preferences_) spawn(preferences_->setDockedServerListFraction(fraction_));
}

void HomeDock::relayout() {
    const int w = host_->width();
    const int h = host_->height();
    // Only the desktop width range docks the list; every narrower range gives the content the
    // whole host.
    const bool docked = widthRangeFor(w) == WidthRange::desktop;
    if (docked != docked_) {
        docked_ = docked;
        Q_EMIT dockedChanged(docked_);
    }
    if (docked_) {
        // The list is built once, on the first docked layout; later undocking only hides it. If
        // makeList gives null, the place stays empty but the divider is still shown.
        if (!list_ && makeList_) {
            list_ = makeList_(host_);
            if (list_) list_->setObjectName(QStringLiteral("dockedServerList"));
        }
        const int listWidth = dockedListWidth(w, fraction_);
        if (list_) {
            list_->setGeometry(0, 0, listWidth, h);
            list_->show();
        }
        // The divider straddles the list's right edge, half its 10 pixels on each side, and is
        // raised so it stays above the list and the content.
        handle_->setGeometry(listWidth - kHandleWidth / 2, 0, kHandleWidth, h);
        handle_->show();
        handle_->raise();
        // One pixel is left between the list and the content; the width is floored at 0 for
        // windows narrower than the list.
        content_->setGeometry(listWidth + 1, 0, std::max(0, w - listWidth - 1), h);
    } else {
        if (list_) list_->hide();
        handle_->hide();
        content_->setGeometry(0, 0, w, h);
    }
    Q_EMIT laidOut();
}

// ---- Scale -------------------------------------------------------------------------

double HomeScale::scaleFor(int availableHeight, int fixedHeight) {
    // Example: 500 pixels available with the unmeasured fixed height of 420 gives 500 / 760 ≈
    // 0.66; a tall window clamps to 1, so the parts never grow past their base sizes.
    return std::clamp(double(availableHeight) / double(fixedHeight + kCentreReserve), 0.0, 1.0);
}

void HomeScale::apply(const HomeScaledParts &parts, double scale) {
    QFont timerFont = Typography::font(TextStyle::display);
    // Each size has a floor (1 pixel for the fonts, 8 for the icon, 24 for the flag) so very short
    // windows still show every part.
    timerFont.setPixelSize(std::max(1, qRound(kTimerPixelSize * scale)));
    parts.timer->setFont(timerFont);
    QFont statusFont = Typography::font(TextStyle::label);
    statusFont.setPixelSize(std::max(1, qRound(kStatusPixelSize * scale)));
    parts.status->setFont(statusFont);
    parts.statusIcon->setGlyphSize(std::max(8, qRound(kStatusIconSize * scale)));
    parts.connect->setScale(scale);
    parts.badge->setScale(scale);
    parts.flag->setFlagSize(std::max(24, qRound(kFlagSize * scale)));
}

}  // namespace nimbra
