#pragma once

#include <QWidget>

namespace nimbra {

// A determinate progress bar: a rounded track 8 pixels high with an accent fill.
class ProgressBar final : public QWidget {
    Q_OBJECT
public:
    explicit ProgressBar(QWidget *parent = nullptr);
    // 0..1; values outside are clamped.
    void setValue(double value);
    double value() const { return value_; }
    QSize sizeHint() const override { return {240, 8}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double value_ = 0;
};

}  // namespace nimbra
