#pragma once

#include "core/async/scheduler.h"
#include "presentation/theme/app_theme.h"

#include <QObject>
#include <QPalette>

class QWidget;

namespace nimbra {

// Holds the theme in use and tells widgets when it changes. A change animates: for
// 200 ms the colours pass through the in-between sets (colorsChanged on every frame),
// so custom-painted widgets and the application palette cross-fade together.
class ThemeController final : public QObject {
    Q_OBJECT
public:
    static constexpr Milliseconds transitionDuration{200};
    static constexpr Milliseconds frameInterval{16};

    explicit ThemeController(Scheduler &scheduler, AppTheme initial = {}, QObject *parent = nullptr);
    ~ThemeController() override;

    // The controller widgets follow: the one made current last, else a process-wide
    // dark one on Qt timers, so that a widget always has a theme.
    static ThemeController &current();
    void makeCurrent();

    const AppTheme &theme() const { return theme_; }
    // The colours to paint with now: the theme's set, or an in-between one while a
    // change animates.
    const AppColors &colors() const { return colors_; }
    bool isDark() const { return theme_.isDark(); }
    bool isAnimating() const { return frames_.isActive(); }

    // Switches to `theme`; the same colour set only updates the stored type.
    void setTheme(const AppTheme &theme, bool animated = true);

    // When on (the default), the application palette follows the colours, so plain Qt
    // widgets (labels, line edits, scroll bars) change with the custom-painted ones.
    void setAppliesApplicationPalette(bool on);
    static QPalette paletteFor(const AppColors &colors);

Q_SIGNALS:
    void themeChanged();   // the target theme changed (once per change)
    void colorsChanged();  // the colours to paint with changed (every animation frame)

private:
    void step();
    void setColors(const AppColors &colors);

    Scheduler &scheduler_;
    AppTheme theme_;
    AppColors colors_;
    AppColors from_;
    qint64 startedMs_ = 0;
    TimerHandle frames_;
    TimerHandle end_;  // lands the change exactly at the end, between frames
    bool appliesPalette_ = true;
};

// Shorthands for widgets: the colours in use, and a repaint on every colour change
// for as long as `widget` lives.
inline const AppColors &themeColors() { return ThemeController::current().colors(); }
void repaintOnThemeChange(QWidget *widget);

}  // namespace nimbra
