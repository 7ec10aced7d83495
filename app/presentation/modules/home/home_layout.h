#pragma once

#include "core/async/lifetime.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

class QWidget;

namespace nimbra {

class ConnectButton;
class DelayBadge;
class DockHandle;
class GlyphIcon;
class Preferences;
class RoundedFlag;
class TextLabel;

// The home screen's width on desktop-wide windows: the server list docked at the left,
// a divider that drags its width (kept in the preferences as a fraction of the window)
// and the home content beside it. Narrower windows give the content the whole width.
class HomeDock final : public QObject {
    Q_OBJECT
public:
    static constexpr int kDockMinWidth = 370;
    static constexpr int kContentMinWidth = 327;
    static constexpr int kHandleWidth = 10;

    // `host` is the home view and `content` its column; `makeList` builds the list the first
    // time the window is wide enough (none leaves the place empty). The divider is made now,
    // above what the host has so far.
    HomeDock(QWidget *host, QWidget *content, std::function<QWidget *(QWidget *parent)> makeList,
             std::shared_ptr<Preferences> preferences);

    // The docked list's width for a window and a stored fraction.
    static int dockedListWidth(int windowWidth, double fraction);

    bool isDocked() const { return docked_; }
    double fraction() const { return fraction_; }
    QWidget *list() const { return list_; }
    DockHandle *handle() const { return handle_; }

    // Docks or undocks for the host's width, then places the list, the divider and the content.
    void relayout();
    // Reads the stored fraction; a valid one (strictly between 0 and 1) is laid out.
    void restoreFraction();

Q_SIGNALS:
    // On a change, before anything is placed anew.
    void dockedChanged(bool docked);
    // After every layout: the content's size may have changed.
    void laidOut();

private:
    void setFraction(double fraction, bool store);
    QCoro::Task<> loadFraction();

    QWidget *host_;
    QWidget *content_;
    std::function<QWidget *(QWidget *)> makeList_;
    std::shared_ptr<Preferences> preferences_;
    QWidget *list_ = nullptr;
    DockHandle *handle_;
    bool docked_ = false;
    double fraction_ = 0.5;
    int dragStartWidth_ = 0;
    Lifetime lifetime_;  // last: ends before the other members go
};

// The parts of the home centre whose size follows the window's height.
struct HomeScaledParts {
    TextLabel *timer;
    TextLabel *status;
    GlyphIcon *statusIcon;
    ConnectButton *connect;
    DelayBadge *badge;
    RoundedFlag *flag;
};

// The home centre shrinks on short windows: the fixed rows (top bar and bottom section)
// keep their height and the centre's parts scale together.
class HomeScale {
public:
    static constexpr int kUnmeasuredFixedHeight = 420;
    static constexpr int kCentreReserve = 340;
    // The parts' sizes at scale 1.
    static constexpr double kTimerPixelSize = 32;
    static constexpr double kStatusPixelSize = 16;
    static constexpr int kStatusIconSize = 18;
    static constexpr int kFlagSize = 40;

    // clamp(available / (fixed + 340), 0, 1).
    static double scaleFor(int availableHeight, int fixedHeight);
    static void apply(const HomeScaledParts &parts, double scale);
};

}  // namespace nimbra
