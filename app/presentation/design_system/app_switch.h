#pragma once

#include "presentation/design_system/painted_button.h"

namespace nimbra {

struct AppColors;

// The switch's picture: a pill track with a round thumb; `position` 0 is off, 1 on,
// in between while it slides. Shared by AppSwitch and SwitchRow.
void paintSwitch(QPainter &painter, const QRectF &track, double position, bool enabled, double hover,
                 const AppColors &colors);
QSizeF switchTrackSize();

// An on/off switch whose thumb slides and whose track fades to the accent.
class AppSwitch final : public PaintedButton {
    Q_OBJECT
public:
    explicit AppSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    // The thumb's place now (0 off, 1 on), for tests and for rows that mirror it.
    double position() const { return position_.value(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Animation position_;
};

}  // namespace nimbra
