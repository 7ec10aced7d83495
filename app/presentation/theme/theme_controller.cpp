/*
 * Keeps one target theme and the colours painted right now, and moves between them either at once
 * or over a timed cross-fade driven by the injected scheduler. setTheme records the target and
 * emits themeChanged; step runs on a periodic frame timer and a single end timer and eases from
 * the colours captured at the start toward the target. setColors is the only place the painted
 * colours change: when this controller is current and palette application is on, it pushes a Qt
 * palette to the application and every top-level window, then emits colorsChanged. A file-local
 * pointer names the current controller, makeCurrent sets it and the destructor clears it, and
 * current() falls back to a lazily built default when none is set.
 */
#include "presentation/theme/theme_controller.h"

#include <QApplication>
#include <QEasingCurve>
#include <QWidget>

namespace nimbra {

namespace {
// The controller from the latest makeCurrent call, or null; current() reads it, and setColors uses
// it to decide whether to touch the application palette.
ThemeController *currentController = nullptr;
}  // namespace

// colors_ copies theme_.colors rather than initial, which works only because theme_ is declared
// before colors_; reordering those members would read an unconstructed theme.
ThemeController::ThemeController(Scheduler &scheduler, AppTheme initial, QObject *parent)
    : QObject(parent), scheduler_(scheduler), theme_(std::move(initial)), colors_(theme_.colors) {}

// The global is cleared only if it still points here, so destroying a controller that is not
// current leaves the current one in place.
ThemeController::~ThemeController() {
    if (currentController == this) currentController = nullptr;
}

// Both fallback objects are heap-allocated and never deleted, so references handed out stay valid
// for the whole process. The fallback is not current unless someone calls makeCurrent on it, so
// its setColors leaves the application palette alone.
ThemeController &ThemeController::current() {
    if (currentController) return *currentController;
    // Reachable from this static for the whole process, never destroyed after Qt is gone.
    static QtScheduler *fallbackScheduler = new QtScheduler();
    static ThemeController *fallback = new ThemeController(*fallbackScheduler);
    return *fallback;
}

// Pushes the present colours at once, so the application palette matches this controller without
// waiting for a theme change; with palette application off, nothing is pushed or emitted here.
void ThemeController::makeCurrent() {
    currentController = this;
    if (appliesPalette_) setColors(colors_);
}

// An equal theme does nothing and emits nothing. If only non-colour parts differ and no fade is
// running, themeChanged fires but colours and palette stay put; if a fade is running, even a
// same-colour change goes on so that the fade is retargeted.
void ThemeController::setTheme(const AppTheme &theme, bool animated) {
    if (theme == theme_) return;
    const bool sameColors = theme.colors == theme_.colors;
    theme_ = theme;
    Q_EMIT themeChanged();
    if (sameColors && !frames_.isActive()) return;
    if (!animated) {
        frames_.cancel();
        end_.cancel();
        setColors(theme_.colors);
        return;
    }
    // The fade starts from the colours on screen, not from the old theme's set, so a change made
    // mid-fade continues from wherever the last frame left off.
    from_ = colors_;
    startedMs_ = scheduler_.clock().nowMs();
    frames_ = scheduler_.periodic(frameInterval, [this] { step(); });
    // The single shot at the full duration lands the exact target even if no periodic tick falls
    // at t = 1.
    end_ = scheduler_.singleShot(transitionDuration, [this] { step(); });
}

void ThemeController::step() {
    // Progress comes from the clock, not from a frame count, so late ticks do not stretch the
    // fade. Example: 120 ms after the start, t = 120 / 200 = 0.6, which InOutQuad maps to 0.68.
    const double elapsed = double(scheduler_.clock().nowMs() - startedMs_);
    const double t = elapsed / double(transitionDuration.count());
    // At or past the end, both timers stop and the exact target is set, so interpolation rounding
    // cannot leave a near-miss colour.
    if (t >= 1.0) {
        frames_.cancel();
        end_.cancel();
        setColors(theme_.colors);
        return;
    }
    static const QEasingCurve easing(QEasingCurve::InOutQuad);
    setColors(AppColors::interpolate(from_, theme_.colors, easing.valueForProgress(t)));
}

void ThemeController::setColors(const AppColors &colors) {
    colors_ = colors;
    // Only the current controller inside a QApplication changes the palette; under a bare
    // QCoreApplication, or for any other controller, colorsChanged is still emitted.
    if (appliesPalette_ && currentController == this && qobject_cast<QApplication *>(QCoreApplication::instance())) {
        QApplication::setPalette(paletteFor(colors_));
        // Qt passes an application palette on to the widgets of running, shown windows
        // only; telling every window directly also reaches hidden ones and works
        // before the event loop runs. A widget whose palette is already current ignores it.
        QEvent change(QEvent::ApplicationPaletteChange);
        for (QWidget *window : QApplication::topLevelWidgets()) QCoreApplication::sendEvent(window, &change);
    }
    Q_EMIT colorsChanged();
}

void ThemeController::setAppliesApplicationPalette(bool on) { appliesPalette_ = on; }

// Active and Inactive get identical roles, so a window that loses focus keeps its colours; the
// Disabled group overrides only the roles set below and keeps QPalette's defaults for the rest.
QPalette ThemeController::paletteFor(const AppColors &c) {
    QPalette p;
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, c.background);
        p.setColor(group, QPalette::WindowText, c.textPrimary);
        p.setColor(group, QPalette::Base, c.fieldFill);
        p.setColor(group, QPalette::AlternateBase, c.surface);
        p.setColor(group, QPalette::Text, c.textPrimary);
        p.setColor(group, QPalette::PlaceholderText, c.textSecondary);
        p.setColor(group, QPalette::Button, c.surface);
        p.setColor(group, QPalette::ButtonText, c.textPrimary);
        p.setColor(group, QPalette::BrightText, c.onAccent);
        p.setColor(group, QPalette::Highlight, c.accent);
        p.setColor(group, QPalette::HighlightedText, c.onAccent);
        p.setColor(group, QPalette::Link, c.accent);
        p.setColor(group, QPalette::LinkVisited, c.accentPressed);
        p.setColor(group, QPalette::ToolTipBase, c.elevated);
        p.setColor(group, QPalette::ToolTipText, c.textPrimary);
        p.setColor(group, QPalette::Light, c.surfaceHover);
        p.setColor(group, QPalette::Midlight, c.outline);
        p.setColor(group, QPalette::Mid, c.outline);
        p.setColor(group, QPalette::Dark, c.divider);
        p.setColor(group, QPalette::Shadow, c.shadow);
    }
    p.setColor(QPalette::Disabled, QPalette::Window, c.background);
    p.setColor(QPalette::Disabled, QPalette::Base, c.fieldFill);
    p.setColor(QPalette::Disabled, QPalette::Button, c.disabledFill);
    p.setColor(QPalette::Disabled, QPalette::WindowText, c.textDisabled);
    p.setColor(QPalette::Disabled, QPalette::Text, c.textDisabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, c.textDisabled);
    p.setColor(QPalette::Disabled, QPalette::PlaceholderText, c.textDisabled);
    p.setColor(QPalette::Disabled, QPalette::Highlight, c.disabledFill);
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, c.textDisabled);
    return p;
}

void repaintOnThemeChange(QWidget *widget) {
    // The widget is the connection's context, so Qt drops the connection when the widget is
    // destroyed. The connection binds to whichever controller is current at call time; a later
    // makeCurrent on another controller does not move it.
    QObject::connect(&ThemeController::current(), &ThemeController::colorsChanged, widget,
                     [widget] { widget->update(); });
}

}  // namespace nimbra
