#pragma once

#include "presentation/design_system/icons.h"

#include <QWidget>

namespace nimbra {

// The docked list's divider: a 1-pixel line inside a 10-pixel grip with the
// column-resize cursor. It reports the horizontal distance dragged since the press.
class DockHandle final : public QWidget {
    Q_OBJECT
public:
    explicit DockHandle(QWidget *parent = nullptr);
    bool isDragging() const { return dragging_; }

Q_SIGNALS:
    void dragStarted();
    void dragged(int distance);
    void dragFinished();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    bool dragging_ = false;
    bool hovered_ = false;
    double pressX_ = 0;
};

// A small line icon in one of the theme's colours, following theme changes.
class GlyphIcon final : public QWidget {
    Q_OBJECT
public:
    enum class Tone { secondary, success, accent };
    GlyphIcon(Icon icon, int size, QWidget *parent = nullptr);
    void setIcon(Icon icon);
    void setTone(Tone tone);
    void setGlyphSize(int size);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Icon icon_;
    Tone tone_ = Tone::secondary;
    int size_;
};

}  // namespace nimbra
