#pragma once

#include "presentation/design_system/motion.h"

#include <QAbstractButton>

namespace nimbra {

// The base of the design system's clickable, custom-painted controls: keyboard
// activation (Space, Enter), a hover fade, focus rings for keyboard focus, repaint on
// theme changes and a busy state in which clicks do nothing.
class PaintedButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PaintedButton(QWidget *parent = nullptr);

    // While busy the control shows progress and ignores mouse and keys.
    void setBusy(bool busy);
    bool isBusy() const { return busy_; }

    // Whether the control reacts at all (hover, focus, clicks); a plain card does not.
    void setInteractive(bool interactive);
    bool isInteractive() const { return interactive_; }

protected:
    // 0 when the pointer is away, 1 when it rests on the control; animated between.
    double hoverProgress() const { return hover_.value(); }
    bool showsFocus() const;
    // Called on every frame of the busy animation; the default repaints.
    virtual void busyTick() { update(); }
    virtual void busyChanged() {}

    bool hitButton(const QPoint &pos) const override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

    Ticker &ticker() { return ticker_; }

private:
    void updateTicker();

    Animation hover_;
    Ticker ticker_;
    bool busy_ = false;
    bool interactive_ = true;
};

}  // namespace nimbra
