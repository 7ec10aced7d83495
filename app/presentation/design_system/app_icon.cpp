/*
 * Paints the application icon at a fixed square size, picking its light or dark image from the
 * current theme. repaintOnThemeChange makes a theme switch redraw it.
 */
#include "presentation/design_system/app_icon.h"

#include "presentation/design_system/art.h"
#include "presentation/design_system/rounded_flag.h"
#include "presentation/theme/theme_controller.h"

#include <QPainter>

namespace nimbra {

AppIcon::AppIcon(int size, QWidget *parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setAccessibleName(tr("Nimbra VPN"));
    repaintOnThemeChange(this);
}

void AppIcon::setIconSize(int size) {
    size_ = size;
    setFixedSize(size, size);
    update();
}

void AppIcon::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    // The pixmap is requested at the device pixel ratio so it matches the screen's density; a null
    // pixmap draws nothing.
    const QPixmap pixmap = Art::pixmap(appIconImage(themeColors().isDark), QSizeF(size()), devicePixelRatioF());
    if (!pixmap.isNull()) painter.drawPixmap(0, 0, pixmap);
}

}  // namespace nimbra
