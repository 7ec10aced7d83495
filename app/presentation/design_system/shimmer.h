#pragma once

#include "presentation/design_system/motion.h"

#include <QWidget>

class QPainter;

namespace nimbra {

struct AppColors;

// A loading placeholder: a rounded block with a soft band of light passing over it.
// Every shimmer on screen sweeps in step (the band follows the shared clock).
void paintShimmer(QPainter &painter, const QRectF &rect, double radius, const AppColors &colors);

class Shimmer final : public QWidget {
    Q_OBJECT
public:
    // A block of the given size; a radius of half the height makes a pill.
    explicit Shimmer(QSize size, double radius = 8, QWidget *parent = nullptr);
    QSize sizeHint() const override { return size_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QSize size_;
    double radius_;
    Ticker ticker_;
};

}  // namespace nimbra
