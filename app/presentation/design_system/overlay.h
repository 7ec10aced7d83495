#pragma once

#include "presentation/design_system/motion.h"

#include <QPointer>
#include <QWidget>

namespace nimbra {

// A floating surface's background: the elevated colour with a soft shadow, rounded
// at the chosen corners. Sheets, dialogs, the drawer and toasts are built on it.
class SurfacePanel : public QWidget {
    Q_OBJECT
public:
    enum Corner { topLeft = 1, topRight = 2, bottomLeft = 4, bottomRight = 8, allCorners = 15 };
    explicit SurfacePanel(QWidget *parent = nullptr);
    // `rounded` is a mask of Corner values.
    void setCorners(double radius, int rounded);
    // Room kept inside the panel's bounds for its shadow (the visible shape is inset).
    void setShadowMargin(int margin);
    int shadowMargin() const { return shadowMargin_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double radius_ = 20;
    int corners_ = allCorners;
    int shadowMargin_ = 0;
};

// A layer over the whole window with a scrim behind one panel. It follows the
// window's size, animates in and out, keeps Tab focus inside, and is dismissed with
// Esc or a click on the scrim (when dismissible). Esc, the desktop's back, always goes to
// the topmost open overlay of the window. It deletes itself once closed.
class Overlay : public QWidget {
    Q_OBJECT
public:
    // Covers the window of `host`.
    explicit Overlay(QWidget *host, Milliseconds duration = motion::slide);

    void open();
    // Animates out, then hides, emits closed and deletes itself.
    void close();
    bool isOpen() const { return open_; }
    // 0 closed, 1 open; in between while animating.
    double progress() const { return progress_.value(); }

    void setDismissible(bool dismissible) { dismissible_ = dismissible; }
    void setDeletesOnClose(bool deletes) { deletesOnClose_ = deletes; }
    // While blocked, Esc leaves the overlay open (a step it shows must not be cut short);
    // a click on the scrim still follows setDismissible.
    void setBackBlocked(bool blocked) { backBlocked_ = blocked; }
    bool backBlocked() const { return backBlocked_; }

    // The open overlay on top in `window`, if any.
    static Overlay *topmostIn(QWidget *window);
    // Esc in `window`: the topmost open overlay is dismissed unless back is blocked there.
    // False when no overlay is open, so the key is the screen's own.
    static bool closeTopmostIn(QWidget *window);

Q_SIGNALS:
    void opened();
    void dismissed();  // Esc or a click on the scrim, just before it closes
    void closed();

protected:
    // Places the panel for the current size and progress().
    virtual void layoutPanel() = 0;
    // The panel's area in overlay coordinates; clicks outside it hit the scrim.
    virtual QRect panelArea() const = 0;
    // The widget that takes the focus when opened (the panel's first control by default).
    virtual QWidget *initialFocus() const { return nullptr; }
    // Esc and scrim clicks; the default closes when dismissible.
    virtual void dismiss();
    virtual void paintScrim(QPainter &painter);

    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void finishClose();

    QPointer<QWidget> window_;
    QPointer<QWidget> previousFocus_;
    Animation progress_;
    bool open_ = false;
    bool dismissible_ = true;
    bool deletesOnClose_ = true;
    bool backBlocked_ = false;
};

}  // namespace nimbra
