/*
 * Builds the glyphs and the logo mark as filled outlines and paints them. glyphPath() turns a size
 * and a weight into a path around (0, 0), and drawGlyph() moves that path to its centre and fills
 * it. The mark takes another route: logomarkPath() works in fixed box units, and drawLogomark()
 * scales the painter to fit the frame. Both draw functions save and restore the painter, so the
 * caller's pen, brush and transform survive.
 */
#include "Overlay/OverlayGlyphs.h"

#include <QPainter>
#include <QPainterPathStroker>

#include <algorithm>

namespace pill {

namespace {

// Line width as a fraction of the glyph's size: semibold at 14 gives 14 * 0.115 = 1.61.
double strokeFactor(GlyphWeight weight) {
    switch (weight) {
    case GlyphWeight::regular: return 0.085;
    case GlyphWeight::medium: return 0.1;
    case GlyphWeight::semibold: return 0.115;
    case GlyphWeight::bold: return 0.135;
    }
    return 0.115;
}

// Turns a centre line into an outline that can be filled, since glyphs are painted without a pen.
// simplified() merges overlapping parts, such as the crossing of the xmark's two strokes.
QPainterPath stroked(const QPainterPath& line, double width) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(line).simplified();
}

QPainterPath roundedRect(const QRectF& r, double radius) {
    QPainterPath p;
    p.addRoundedRect(r, radius, radius);
    return p;
}

QPainterPath circle(QPointF c, double r) {
    QPainterPath p;
    p.addEllipse(c, r, r);
    return p;
}

// A triangle pointing right with softly rounded corners.
QPainterPath roundedTriangle(double w, double h, double radius) {
    const QPointF a(-w / 2, -h / 2), b(w / 2, 0), c(-w / 2, h / 2);
    const QPointF pts[3] = {a, b, c};
    QPainterPath p;
    for (int i = 0; i < 3; ++i) {
        const QPointF prev = pts[(i + 2) % 3], cur = pts[i], next = pts[(i + 1) % 3];
        // The point `radius` along the side from a corner. Each corner is cut there on both sides
        // and bridged by a quadratic curve with the corner as its control point, so `radius` must
        // stay below half the shortest side or neighbouring cuts would cross.
        auto toward = [radius](QPointF from, QPointF to) {
            const QPointF d = to - from;
            const double len = std::hypot(d.x(), d.y());
            return from + d * (radius / len);
        };
        const QPointF in = toward(cur, prev), out = toward(cur, next);
        if (i == 0) p.moveTo(in); else p.lineTo(in);
        p.quadTo(cur, out);
    }
    p.closeSubpath();
    return p;
}

}  // namespace

QPainterPath glyphPath(Glyph glyph, double s, GlyphWeight weight) {
    // The floor of 0.8 keeps small glyphs visible: semibold at 5 would be 0.575 wide. The pause,
    // play and stop shapes do not use the stroke, so weight leaves them unchanged.
    const double stroke = std::max(0.8, s * strokeFactor(weight));
    switch (glyph) {
    case Glyph::xmark: {
        const double e = 0.3 * s;
        QPainterPath line;
        line.moveTo(-e, -e);
        line.lineTo(e, e);
        line.moveTo(e, -e);
        line.lineTo(-e, e);
        return stroked(line, stroke * 1.15);
    }
    case Glyph::ellipsis: {
        // Heavier weights get larger dots at the same spacing: at 14 semibold the radius is about
        // 1.59 and the centres are 4.76 apart.
        const double r = 0.085 * s + stroke * 0.25, gap = 0.34 * s;
        QPainterPath p;
        for (int i = -1; i <= 1; ++i) p.addPath(circle(QPointF(i * gap, 0), r));
        return p;
    }
    case Glyph::pause: {
        const double w = 0.2 * s, h = 0.78 * s, gap = 0.18 * s;
        QPainterPath p;
        p.addPath(roundedRect(QRectF(-gap / 2 - w, -h / 2, w, h), w * 0.3));
        p.addPath(roundedRect(QRectF(gap / 2, -h / 2, w, h), w * 0.3));
        return p;
    }
    case Glyph::play: {
        // Shifted right a little so that it looks centred (its weight sits on the left).
        QPainterPath p = roundedTriangle(0.72 * s, 0.82 * s, 0.09 * s);
        return p.translated(0.06 * s, 0);
    }
    case Glyph::stop: {
        const double side = 0.7 * s;
        return roundedRect(QRectF(-side / 2, -side / 2, side, side), 0.16 * s);
    }
    case Glyph::rectangle:
    case Glyph::rectanglePortrait: {
        const bool portrait = glyph == Glyph::rectanglePortrait;
        const double w = (portrait ? 0.7 : 1.0) * s, h = (portrait ? 1.0 : 0.72) * s;
        const double sw = stroke * 0.8;
        QPainterPath outer = roundedRect(QRectF(-w / 2, -h / 2, w, h), 0.16 * s);
        // The inset is the border's width on every side. The inner radius shrinks by as much to
        // keep the border even round the corners, and stops at 0 when the border is wider than the
        // outer radius.
        QPainterPath inner = roundedRect(QRectF(-w / 2 + sw, -h / 2 + sw, w - 2 * sw, h - 2 * sw),
                                         std::max(0.0, 0.16 * s - sw));
        return outer.subtracted(inner);
    }
    case Glyph::checkmark: {
        QPainterPath line;
        line.moveTo(-0.36 * s, 0.02 * s);
        line.lineTo(-0.11 * s, 0.28 * s);
        line.lineTo(0.37 * s, -0.31 * s);
        return stroked(line, stroke * 1.15);
    }
    case Glyph::exclamationCircle: {
        const double r = 0.45 * s, ring = stroke * 0.8;
        // Cutting the smaller disc out leaves a ring whose hole shows the background, with the bar
        // and the dot added inside it.
        QPainterPath p = circle(QPointF(0, 0), r).subtracted(circle(QPointF(0, 0), r - ring));
        QPainterPath bar;
        bar.moveTo(0, -0.22 * s);
        bar.lineTo(0, 0.06 * s);
        p.addPath(stroked(bar, stroke * 0.95));
        p.addPath(circle(QPointF(0, 0.2 * s), stroke * 0.6));
        return p;
    }
    }
    return {};
}

void drawGlyph(QPainter& painter, Glyph glyph, double pointSize, QPointF centre, const QColor& color,
               GlyphWeight weight) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(glyphPath(glyph, pointSize, weight).translated(centre));
    painter.restore();
}

QPainterPath logomarkPath() {
    // Bars 3 wide, 1.67 apart, centred on the mark's middle line; heights rise and fall like a syllable.
    const double barW = 3, step = (logomarkWidth - barW) / 3;
    const double heights[4] = {7, 13, 9.5, 5};
    const double mid = 8.5;
    QPainterPath p;
    for (int i = 0; i < 4; ++i) {
        // With a step of 14 / 3 the bars start at 0, 4.67, 9.33 and 14, so the last one ends at
        // exactly 17. The 13-high bar spans 2 to 15, the bottom of the box.
        const double x = i * step, h = heights[i];
        p.addRoundedRect(QRectF(x, mid - h / 2, barW, h), barW / 2, barW / 2);
    }
    // The dot above the last, shorter bar.
    p.addEllipse(QPointF(3 * step + barW / 2, 1.5), 1.5, 1.5);
    return p;
}

void drawLogomark(QPainter& painter, const QRectF& frame, const QColor& color) {
    // The tighter direction sets the scale: a 34 x 60 frame gives min(2, 4) = 2, so the mark is 34
    // x 30 with 15 free above and below.
    const double k = std::min(frame.width() / logomarkWidth, frame.height() / logomarkHeight);
    const double w = logomarkWidth * k, h = logomarkHeight * k;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // Translation comes before scaling because the offset is in the frame's units; the other way
    // round it would be multiplied by k.
    painter.translate(frame.center().x() - w / 2, frame.center().y() - h / 2);
    painter.scale(k, k);
    painter.drawPath(logomarkPath());
    painter.restore();
}

}  // namespace pill
