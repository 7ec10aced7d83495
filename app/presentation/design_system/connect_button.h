#pragma once

#include "presentation/design_system/painted_button.h"

namespace nimbra {

enum class ConnectPicture { off, on, busy };

// The home screen's large round connect button. Off: a calm disc with the power sign
// in the accent; on: a glowing accent disc; busy: a sweeping arc round a pulsing disc,
// during which taps do nothing. A change of picture cross-fades in 150 ms.
class ConnectButton final : public PaintedButton {
    Q_OBJECT
public:
    explicit ConnectButton(QWidget *parent = nullptr);

    void setPicture(ConnectPicture picture);
    ConnectPicture picture() const { return picture_; }
    // The home screen scales the 180-pixel button down on small windows.
    void setScale(double scale);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void paintPicture(QPainter &painter, ConnectPicture picture, const QRectF &area);

    ConnectPicture picture_ = ConnectPicture::off;
    ConnectPicture previous_ = ConnectPicture::off;
    Animation fade_;
    Animation press_;
    double scale_ = 1.0;
};

}  // namespace nimbra
