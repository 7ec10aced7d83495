#pragma once

#include <QWidget>

class QPainter;

namespace nimbra {

struct AppColors;

enum class Backdrop {
    plain,       // the theme's gradient with a soft glow at the top
    planet,      // code entry: the planet in the upper part, its top at 19 % of the height
    activation,  // activation: in the light theme a picture under a 45 % white veil, and
                 // the illustration in the top-right corner, as wide as the shorter side minus 40
};

// Paints a backdrop into `rect` (shared by the widget and the screenshot runner).
void paintBackdrop(QPainter &painter, const QRectF &rect, Backdrop backdrop, const AppColors &colors);

// A full-window background for the illustrated screens; screens put their content on
// it as children (it lays them out with the layout they set).
class GradientBackground final : public QWidget {
    Q_OBJECT
public:
    explicit GradientBackground(Backdrop backdrop = Backdrop::plain, QWidget *parent = nullptr);
    void setBackdrop(Backdrop backdrop);
    Backdrop backdrop() const { return backdrop_; }

    // Where the pictures go for a given size, for layouts that keep content clear of them.
    static QRectF planetRect(const QSizeF &size);
    static QRectF activationIllustrationRect(const QSizeF &size);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Backdrop backdrop_;
};

}  // namespace nimbra
