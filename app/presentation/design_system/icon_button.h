#pragma once

#include "presentation/design_system/icons.h"
#include "presentation/design_system/painted_button.h"

#include <optional>

namespace nimbra {

// A round icon-only button for app bars and cards (back, menu, refresh, heart...).
// Icon-only controls need words for screen readers: the constructor takes them.
class IconButton final : public PaintedButton {
    Q_OBJECT
public:
    IconButton(Icon icon, const QString &accessibleName, QWidget *parent = nullptr);

    void setIcon(Icon icon);
    Icon icon() const { return icon_; }
    // The icon's colour; the primary text colour when unset.
    void setIconColor(std::optional<QColor> color);
    // The whole button's side (the icon is 22 of the default 40).
    void setButtonSize(int side);

    QSize sizeHint() const override { return {side_, side_}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Icon icon_;
    std::optional<QColor> color_;
    int side_;
};

}  // namespace nimbra
