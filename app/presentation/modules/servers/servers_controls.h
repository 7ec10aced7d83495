#pragma once

#include "presentation/design_system/icons.h"
#include "presentation/design_system/motion.h"
#include "presentation/design_system/painted_button.h"

#include <QStringList>
#include <QWidget>

namespace nimbra {

// An app-bar action that turns into a spinner while its work runs. Unlike a busy
// button it can stay clickable, so "test all" can cancel the running test.
class SpinnerActionButton final : public PaintedButton {
    Q_OBJECT
public:
    SpinnerActionButton(Icon icon, const QString &accessibleName, QWidget *parent = nullptr);
    void setSpinning(bool spinning);
    bool isSpinning() const { return spinning_; }
    QSize sizeHint() const override { return {40, 40}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    Icon icon_;
    bool spinning_ = false;
    Ticker ticker_;
};

// Two or more tabs as a segmented control with a sliding indicator; arrow keys move
// between tabs (mirrored in right-to-left layouts).
class SegmentedTabBar final : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedTabBar(const QStringList &labels, QWidget *parent = nullptr);
    int currentIndex() const { return current_; }
    void setCurrentIndex(int index);
    void setLabels(const QStringList &labels);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void currentChanged(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QRectF segmentRect(int index) const;
    QStringList labels_;
    int current_ = 0;
    Animation indicator_;
    bool keyboardFocus_ = false;
};

}  // namespace nimbra
