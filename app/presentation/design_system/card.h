#pragma once

#include "presentation/design_system/motion.h"

#include <QWidget>

namespace nimbra {

enum class CardStyle {
    surface,   // the surface colour; an outline in the light theme
    elevated,  // the floating colour with a soft shadow (inside the card's margin)
    accent,    // a tinted accent fill, for highlighted content
};

// A rounded container for grouped content (info card, server card, settings groups).
// It lays out its children through the layout the caller sets; its contents margins
// default to 16. A clickable card reacts like a button (hover, Space, Enter, focus ring).
class Card : public QWidget {
    Q_OBJECT
public:
    explicit Card(QWidget *parent = nullptr, CardStyle style = CardStyle::surface);

    void setStyle(CardStyle style);
    void setClickable(bool clickable);
    bool isClickable() const { return clickable_; }
    void setRadius(double radius);

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    CardStyle style_;
    bool clickable_ = false;
    bool pressed_ = false;
    double radius_;
    Animation hover_;
};

}  // namespace nimbra
