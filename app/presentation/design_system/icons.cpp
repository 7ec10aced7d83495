/*
 * Draws the app's icons as vector paths on a 24-unit grid. shapeOf builds each icon from small
 * path helpers (lines, polylines, circles, rounded boxes, arcs, arrow heads, and discs with a
 * glyph cut out) and marks whether it is stroked or filled. paintIcon maps the grid onto the
 * largest centred square in the target rect and draws the path with the given colour: stroked
 * icons with a round-capped pen in grid units, so the line thickens as the icon grows, filled ones
 * with a brush and no pen.
 */
#include "presentation/design_system/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include <cmath>
#include <numbers>

namespace nimbra {

namespace {

// In grid units: 1.9 pixels at 24 pixels, about 1.74 at 22.
constexpr double strokeWidth = 1.9;
// Multiplies degrees into the radians std::cos and std::sin take.
constexpr double degree = std::numbers::pi / 180.0;

// Also draws dots: a segment 0.01 long gets round caps from the pen or the stroker and shows as a
// dot as wide as the stroke.
QPainterPath line(double x1, double y1, double x2, double y2) {
    QPainterPath p(QPointF(x1, y1));
    p.lineTo(x2, y2);
    return p;
}

// The first point starts the path and each later one extends it; the path is left open.
QPainterPath polyline(std::initializer_list<QPointF> points) {
    QPainterPath p;
    bool first = true;
    for (const QPointF &pt : points) {
        if (first) p.moveTo(pt);
        else p.lineTo(pt);
        first = false;
    }
    return p;
}

QPainterPath circle(double cx, double cy, double r) {
    QPainterPath p;
    p.addEllipse(QPointF(cx, cy), r, r);
    return p;
}

QPainterPath roundedRect(double x1, double y1, double x2, double y2, double r) {
    QPainterPath p;
    // The radius is in grid units, the same on both axes.
    p.addRoundedRect(QRectF(QPointF(x1, y1), QPointF(x2, y2)), r, r);
    return p;
}

// An open arc of radius r around (cx, cy), from `startDeg` sweeping `spanDeg`
// (mathematical angles: counter-clockwise, 0 at three o'clock).
QPainterPath arc(double cx, double cy, double r, double startDeg, double spanDeg) {
    QPainterPath p;
    const QRectF box(cx - r, cy - r, 2 * r, 2 * r);
    // Moving to the arc's start first keeps arcTo from drawing a line from the path's origin at
    // (0, 0).
    p.arcMoveTo(box, startDeg);
    p.arcTo(box, startDeg, spanDeg);
    return p;
}

// Two short strokes meeting at `tip`, pointing along `dir`.
QPainterPath arrowHead(QPointF tip, QPointF dir, double size) {
    const double len = std::hypot(dir.x(), dir.y());
    // The direction is normalised, so only its angle matters and `size` alone sets the barb
    // length.
    const QPointF d(dir.x() / len, dir.y() / len);
    auto rotated = [](QPointF v, double a) {
        // Rotates a vector by `a` radians.
        return QPointF(v.x() * std::cos(a) - v.y() * std::sin(a), v.x() * std::sin(a) + v.y() * std::cos(a));
    };
    const QPointF back(-d.x(), -d.y());
    // Both barbs point backwards from the tip, turned 40 degrees either way, so they form an
    // 80-degree V.
    return polyline({tip + rotated(back, 40 * degree) * size, tip, tip + rotated(back, -40 * degree) * size});
}

QPainterPath heartPath() {
    // A closed outline from the bottom point, symmetric about x = 12; the same path serves the
    // outlined and filled hearts.
    QPainterPath p(QPointF(12, 20.3));
    p.cubicTo(12, 20.3, 3.2, 15.2, 3.2, 9.0);
    p.cubicTo(3.2, 6.3, 5.3, 4.3, 7.9, 4.3);
    p.cubicTo(9.7, 4.3, 11.2, 5.3, 12, 6.8);
    p.cubicTo(12.8, 5.3, 14.3, 4.3, 16.1, 4.3);
    p.cubicTo(18.7, 4.3, 20.8, 6.3, 20.8, 9.0);
    p.cubicTo(20.8, 15.2, 12, 20.3, 12, 20.3);
    p.closeSubpath();
    return p;
}

QPainterPath eyePath() {
    QPainterPath p(QPointF(2.5, 12));
    p.cubicTo(4.8, 7.6, 8.2, 5.2, 12, 5.2);
    p.cubicTo(15.8, 5.2, 19.2, 7.6, 21.5, 12);
    p.cubicTo(19.2, 16.4, 15.8, 18.8, 12, 18.8);
    p.cubicTo(8.2, 18.8, 4.8, 16.4, 2.5, 12);
    p.closeSubpath();
    // The pupil is a separate circle inside the almond outline.
    p.addPath(circle(12, 12, 3.1));
    return p;
}

QPainterPath gearPath() {
    // Eight rounded teeth around a ring, drawn as one outline, with the hub as a circle.
    constexpr int teeth = 8;
    // Tips lie on radius 9.6 and the valleys between teeth on 7.2.
    const double outer = 9.6, inner = 7.2, cx = 12, cy = 12;
    QPainterPath p;
    for (int i = 0; i < teeth; ++i) {
        const double base = (360.0 / teeth) * i * degree;
        const double half = (360.0 / teeth) * degree / 2;
        // Each tooth spans 45 degrees; its base corners sit at ±95 % of the half span on the inner
        // radius and its top corners at ±42 % on the outer radius, so teeth taper. Tooth 0: half
        // is 22.5 degrees, giving base corners at ±21.4 and top corners at ±9.45.
        const double a0 = base - half * 0.95, a1 = base - half * 0.42, a2 = base + half * 0.42, a3 = base + half * 0.95;
        const QPointF p0(cx + inner * std::cos(a0), cy + inner * std::sin(a0));
        const QPointF p1(cx + outer * std::cos(a1), cy + outer * std::sin(a1));
        const QPointF p2(cx + outer * std::cos(a2), cy + outer * std::sin(a2));
        const QPointF p3(cx + inner * std::cos(a3), cy + inner * std::sin(a3));
        // Later teeth continue the same subpath, so the line from one tooth's last base corner to
        // the next one's first draws the valley; closeSubpath joins the last tooth back to the
        // first.
        if (i == 0) p.moveTo(p0);
        else p.lineTo(p0);
        p.lineTo(p1);
        p.lineTo(p2);
        p.lineTo(p3);
    }
    p.closeSubpath();
    // The hub is its own subpath and is stroked as a second outline.
    p.addPath(circle(cx, cy, 3.0));
    return p;
}

QPainterPath rocketPath() {
    QPainterPath p(QPointF(12, 2.6));
    p.cubicTo(15.6, 5.2, 17.1, 9.0, 16.4, 13.6);
    p.lineTo(14.6, 16.4);
    p.lineTo(9.4, 16.4);
    p.lineTo(7.6, 13.6);
    p.cubicTo(6.9, 9.0, 8.4, 5.2, 12, 2.6);
    p.closeSubpath();
    // The body is closed; the window, both fins and the flame are separate subpaths, the last
    // three left open.
    p.addPath(circle(12, 9.2, 1.9));
    p.addPath(polyline({{7.7, 12.6}, {4.8, 16.2}, {8.6, 17.0}}));
    p.addPath(polyline({{16.3, 12.6}, {19.2, 16.2}, {15.4, 17.0}}));
    p.addPath(polyline({{10.6, 19.0}, {12, 21.6}, {13.4, 19.0}}));
    return p;
}

// A solid disc with the glyph's stroke cut out of it.
QPainterPath discWithGlyph(const QPainterPath &glyph, double width = 2.1) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // The stroker turns the glyph's line into an outline of the given width with round ends, and
    // subtracting it from a 10-unit disc leaves the glyph as holes in a filled shape.
    return circle(12, 12, 10).subtracted(stroker.createStroke(glyph));
}

QPainterPath exclamation(double top, double bottom, double dot) {
    QPainterPath p = line(12, top, 12, bottom);
    // The dot is a 0.01 segment at `dot`, which shows only through a round cap.
    p.addPath(line(12, dot, 12, dot + 0.01));
    return p;
}

struct Shape {
    QPainterPath path;
    // Chooses between a brush with no pen and a stroked outline with no brush.
    bool filled = false;
};

Shape shapeOf(Icon icon) {
    switch (icon) {
    case Icon::back: return {polyline({{14.5, 5.5}, {8, 12}, {14.5, 18.5}})};
    case Icon::chevronRight: return {polyline({{9.5, 5.5}, {16, 12}, {9.5, 18.5}})};
    case Icon::chevronDown: return {polyline({{6, 9.5}, {12, 15.5}, {18, 9.5}})};
    case Icon::close: {
        QPainterPath p = line(6.5, 6.5, 17.5, 17.5);
        p.addPath(line(17.5, 6.5, 6.5, 17.5));
        return {p};
    }
    case Icon::menu: {
        QPainterPath p = line(4, 7, 20, 7);
        p.addPath(line(4, 12, 20, 12));
        p.addPath(line(4, 17, 14, 17));
        return {p};
    }
    case Icon::plus: {
        QPainterPath p = line(12, 5, 12, 19);
        p.addPath(line(5, 12, 19, 12));
        return {p};
    }
    case Icon::refresh: {
        // Clockwise from three o'clock round to one o'clock; the head points into the gap.
        QPainterPath p = arc(12, 12, 7.6, 0, -300);
        const double end = 60 * degree;
        // Screen y grows downward, so the sine is subtracted to land above the centre: about
        // (15.8, 5.42).
        const QPointF tip(12 + 7.6 * std::cos(end), 12 - 7.6 * std::sin(end));
        // At 60 degrees this is about (0.87, 0.5): right and down, the way a clockwise arc moves
        // there.
        const QPointF travel(std::sin(end), std::cos(end));  // clockwise tangent on screen
        // The head sits 0.8 units past the arc's end with 4.2-unit barbs.
        p.addPath(arrowHead(tip + travel * 0.8, travel, 4.2));
        return {p};
    }
    case Icon::bolt: {
        QPainterPath p = polyline({{13.2, 2.8}, {5, 13.4}, {11.4, 13.4}, {10.6, 21.2}, {19, 10.4}, {12.6, 10.4}});
        // Closed so the lightning outline has no gap; it is still stroked.
        p.closeSubpath();
        return {p};
    }
    case Icon::sort: {
        QPainterPath p = line(8, 4.5, 8, 19.5);
        p.addPath(polyline({{4.5, 8}, {8, 4.5}, {11.5, 8}}));
        p.addPath(line(16, 19.5, 16, 4.5));
        p.addPath(polyline({{12.5, 16}, {16, 19.5}, {19.5, 16}}));
        return {p};
    }
    case Icon::search: {
        QPainterPath p = circle(10.8, 10.8, 6.3);
        p.addPath(line(15.6, 15.6, 20, 20));
        return {p};
    }
    case Icon::list: {
        QPainterPath p;
        for (double y : {6.5, 12.0, 17.5}) {
            p.addPath(line(9.5, y, 20, y));
            // Bullets are dots at x = 4.6, one beside each line.
            p.addPath(line(4.6, y, 4.61, y));
        }
        return {p};
    }
    case Icon::heart: return {heartPath()};
    case Icon::heartFilled: return {heartPath(), true};
    case Icon::paste: {
        QPainterPath p = roundedRect(5.5, 4.8, 18.5, 21, 2.6);
        p.addPath(roundedRect(9, 3, 15, 6.6, 1.4));
        p.addPath(line(9, 11.5, 15, 11.5));
        p.addPath(line(9, 15.5, 13, 15.5));
        return {p};
    }
    case Icon::copy: {
        QPainterPath p = roundedRect(8.5, 8.5, 20, 20, 2.6);
        // The back sheet is an open path that stops at the front sheet's edge, so it appears to
        // lie behind.
        QPainterPath back(QPointF(15.5, 8.5));
        back.lineTo(15.5, 6.5);
        back.quadTo(15.5, 4, 13, 4);
        back.lineTo(6.5, 4);
        back.quadTo(4, 4, 4, 6.5);
        back.lineTo(4, 13);
        back.quadTo(4, 15.5, 6.5, 15.5);
        back.lineTo(8.5, 15.5);
        p.addPath(back);
        return {p};
    }
    case Icon::clear: {
        QPainterPath x = line(8.8, 8.8, 15.2, 15.2);
        x.addPath(line(15.2, 8.8, 8.8, 15.2));
        // The cross is cut out of a filled disc with a 2-unit stroke.
        return {discWithGlyph(x, 2.0), true};
    }
    case Icon::check: return {polyline({{5, 12.5}, {10, 17.5}, {19, 7}})};
    case Icon::checkCircleFilled: return {discWithGlyph(polyline({{7.5, 12.3}, {10.6, 15.4}, {16.5, 9}}), 2.2), true};
    case Icon::info: {
        QPainterPath p = circle(12, 12, 9);
        p.addPath(line(12, 11, 12, 16.5));
        p.addPath(line(12, 7.6, 12, 7.61));
        return {p};
    }
    case Icon::infoFilled: {
        QPainterPath g = line(12, 11, 12, 16.5);
        g.addPath(line(12, 7.6, 12, 7.61));
        return {discWithGlyph(g, 2.3), true};
    }
    case Icon::error: {
        QPainterPath p = circle(12, 12, 9);
        p.addPath(exclamation(7.5, 12.8, 16.3));
        return {p};
    }
    case Icon::errorFilled: return {discWithGlyph(exclamation(7.2, 12.8, 16.4), 2.3), true};
    case Icon::rocket: return {rocketPath()};
    case Icon::power: {
        // Starts at 125 degrees and sweeps 290 counter-clockwise to 55, so the 70-degree gap is
        // centred on twelve o'clock, where the bar goes.
        QPainterPath p = arc(12, 13, 8, 125, 290);
        p.addPath(line(12, 3.2, 12, 11.5));
        return {p};
    }
    case Icon::shield: {
        QPainterPath p(QPointF(12, 3));
        p.lineTo(19, 5.8);
        p.lineTo(19, 11.4);
        p.cubicTo(19, 15.9, 16.1, 19.4, 12, 21);
        p.cubicTo(7.9, 19.4, 5, 15.9, 5, 11.4);
        p.lineTo(5, 5.8);
        p.closeSubpath();
        return {p};
    }
    case Icon::globe: {
        QPainterPath p = circle(12, 12, 9);
        QPainterPath meridian;
        // A narrow ellipse with the globe's full height draws the meridian.
        meridian.addEllipse(QPointF(12, 12), 3.8, 9);
        p.addPath(meridian);
        p.addPath(line(3, 12, 21, 12));
        return {p};
    }
    case Icon::lock: {
        QPainterPath p = roundedRect(5, 10.5, 19, 20.5, 2.6);
        // The shackle is an open arch standing on the body's top edge.
        QPainterPath shackle(QPointF(8.2, 10.5));
        shackle.lineTo(8.2, 7.6);
        shackle.cubicTo(8.2, 5.2, 9.9, 3.6, 12, 3.6);
        shackle.cubicTo(14.1, 3.6, 15.8, 5.2, 15.8, 7.6);
        shackle.lineTo(15.8, 10.5);
        p.addPath(shackle);
        p.addPath(line(12, 14.5, 12, 16.5));
        return {p};
    }
    case Icon::eye: return {eyePath()};
    case Icon::eyeOff: {
        QPainterPath p = eyePath();
        p.addPath(line(4, 4, 20, 20));
        return {p};
    }
    case Icon::settings: return {gearPath()};
    case Icon::support: {
        QPainterPath p(QPointF(8, 17.2));
        p.lineTo(7.5, 17.2);
        p.quadTo(3.6, 17.2, 3.6, 13.3);
        p.lineTo(3.6, 8.4);
        p.quadTo(3.6, 4.5, 7.5, 4.5);
        p.lineTo(16.5, 4.5);
        p.quadTo(20.4, 4.5, 20.4, 8.4);
        p.lineTo(20.4, 13.3);
        p.quadTo(20.4, 17.2, 16.5, 17.2);
        p.lineTo(12.6, 17.2);
        // The tail runs down to (8, 20.8) and closeSubpath brings it back to the starting point on
        // the bubble's bottom edge.
        p.lineTo(8, 20.8);
        p.closeSubpath();
        p.addPath(line(8.2, 10.9, 8.21, 10.9));
        // Three dots spread across the bubble.
        p.addPath(line(12, 10.9, 12.01, 10.9));
        p.addPath(line(15.8, 10.9, 15.81, 10.9));
        return {p};
    }
    case Icon::dns: {
        QPainterPath p = roundedRect(4, 4, 20, 10.6, 2.6);
        p.addPath(roundedRect(4, 13.4, 20, 20, 2.6));
        // Dot-sized segments mark the lights on each unit; the longer lines are the slots.
        p.addPath(line(7.6, 7.3, 7.61, 7.3));
        p.addPath(line(7.6, 16.7, 7.61, 16.7));
        p.addPath(line(11, 7.3, 16.5, 7.3));
        p.addPath(line(11, 16.7, 16.5, 16.7));
        return {p};
    }
    case Icon::split: {
        // A stem rising from the bottom splits at 15.5 into two branches that curve apart, each
        // with its own arrow head.
        QPainterPath p(QPointF(12, 21));
        p.lineTo(12, 15.5);
        p.cubicTo(12, 12.5, 6.5, 11.5, 6.5, 8);
        p.lineTo(6.5, 4);
        QPainterPath right(QPointF(12, 15.5));
        right.cubicTo(12, 12.5, 17.5, 11.5, 17.5, 8);
        right.lineTo(17.5, 4);
        p.addPath(right);
        p.addPath(polyline({{3.6, 6.6}, {6.5, 3.7}, {9.4, 6.6}}));
        p.addPath(polyline({{14.6, 6.6}, {17.5, 3.7}, {20.4, 6.6}}));
        return {p};
    }
    case Icon::block: {
        QPainterPath p = circle(12, 12, 9);
        p.addPath(line(5.7, 5.7, 18.3, 18.3));
        return {p};
    }
    case Icon::subscription: {
        QPainterPath p = roundedRect(3, 5.5, 21, 18.5, 2.8);
        p.addPath(line(3, 10, 21, 10));
        p.addPath(line(6.5, 14.6, 10.5, 14.6));
        return {p};
    }
    case Icon::trash: {
        QPainterPath p = line(4.5, 6.6, 19.5, 6.6);
        p.addPath(polyline({{9.4, 6.6}, {9.4, 4.2}, {14.6, 4.2}, {14.6, 6.6}}));
        p.addPath(polyline({{6.4, 6.6}, {7.4, 20}, {16.6, 20}, {17.6, 6.6}}));
        p.addPath(line(10.4, 10.4, 10.4, 16.2));
        p.addPath(line(13.6, 10.4, 13.6, 16.2));
        return {p};
    }
    }
    // Reached only by a value no case matches; the empty path paints nothing.
    return {};
}

}  // namespace

void paintIcon(QPainter &painter, Icon icon, const QRectF &rect, const QColor &color) {
    // Icons are always drawn square: a 40 by 30 rect gets a 30-unit square centred in it.
    const double side = std::min(rect.width(), rect.height());
    // A zero or negative side returns before the painter's state is touched.
    if (side <= 0) return;
    const Shape shape = shapeOf(icon);
    // save and restore return the caller's transform, pen, brush and render hints.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    // Maps the 24-unit grid onto the square, scale 1.25 for a 30-pixel side, so shapes, pen width
    // and round caps all scale together.
    painter.scale(side / 24.0, side / 24.0);
    if (shape.filled) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
    } else {
        painter.setPen(QPen(color, strokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
    }
    painter.drawPath(shape.path);
    painter.restore();
}

}  // namespace nimbra
