#pragma once

#include "presentation/design_system/motion.h"

#include <QColor>
#include <QWidget>

#include <optional>

namespace nimbra {

// An indeterminate progress ring: a short arc that sweeps round and breathes.
// The painter is shared with buttons, badges and list delegates.
void paintSpinner(QPainter &painter, const QRectF &rect, const QColor &color, double lineWidth = 0);

class Spinner final : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int size = 20, QWidget *parent = nullptr);
    // The accent by default.
    void setColor(std::optional<QColor> color);
    QSize sizeHint() const override { return {size_, size_}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int size_;
    std::optional<QColor> color_;
    Ticker ticker_;
};

}  // namespace nimbra
