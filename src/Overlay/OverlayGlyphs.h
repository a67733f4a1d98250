#pragma once
// The overlay's drawn glyphs and its logo mark, all our own QPainterPath drawings. A glyph is sized by the
// text size it stands beside (a 14-point check mark is about 10 points wide), centred on (0, 0), and comes
// back as one path to fill. Pure functions: main thread (Qt painter paths are not shared across threads).
#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace pill {

enum class Glyph {
    xmark,
    ellipsis,
    pause,
    play,
    stop,
    rectangle,
    rectanglePortrait,
    checkmark,
    exclamationCircle,
};

// Stroke weights; semibold is the overlay's usual one.
enum class GlyphWeight { regular, medium, semibold, bold };

QPainterPath glyphPath(Glyph glyph, double pointSize, GlyphWeight weight = GlyphWeight::semibold);
void drawGlyph(QPainter& painter, Glyph glyph, double pointSize, QPointF centre, const QColor& color,
               GlyphWeight weight = GlyphWeight::semibold);

// The product's logo mark in its own 17 x 15 box (origin top-left): four rounded bars rising and falling
// like a voice, the second one tallest, with a small dot riding above the last.
inline constexpr double logomarkWidth = 17;
inline constexpr double logomarkHeight = 15;
QPainterPath logomarkPath();
// The mark fitted into `frame` keeping its aspect ratio, centred, filled with `color`.
void drawLogomark(QPainter& painter, const QRectF& frame, const QColor& color);

}  // namespace pill
