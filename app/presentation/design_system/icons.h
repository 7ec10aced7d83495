#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace nimbra {

// The line icons of the client, drawn as vectors on a 24-unit grid so they are sharp
// at every size and scale. The *Filled ones are solid shapes with the glyph cut out.
enum class Icon {
    back, chevronRight, chevronDown, close, menu, plus,
    refresh, bolt, sort, search, list,
    heart, heartFilled,
    paste, copy, clear, check, checkCircleFilled,
    info, infoFilled, error, errorFilled,
    rocket, power, shield, globe, lock, eye, eyeOff,
    settings, support, dns, split, block, subscription, trash,
};

// Draws `icon` centred in `rect` (square; the shorter side counts) in `color`.
void paintIcon(QPainter &painter, Icon icon, const QRectF &rect, const QColor &color);

}  // namespace nimbra
