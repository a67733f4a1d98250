#pragma once
// The overlay's 22 named colours in a dark and a light column. Views build a palette from the current
// colour scheme each time they draw; nothing caches it. A plain value: any thread.
#include <QColor>

#include <utility>
#include <vector>

#include "Overlay/OverlayStyle.h"

namespace pill {

struct OverlayPalette {
    explicit OverlayPalette(ColorScheme scheme);

    QColor foreground;
    QColor secondaryForeground;
    QColor wave;
    QColor accent;
    QColor accentHover;
    QColor stop;
    QColor stopHover;
    QColor go;
    QColor goHover;
    QColor pausedDot;
    QColor iconFill;
    QColor iconFillHover;
    QColor iconFillPressed;
    QColor fallbackSurfaceTint;
    QColor fallbackHover;
    QColor surfaceEdge;
    QColor surfaceInnerEdge;
    QColor shadow;
    QColor closeBadgeFill;
    QColor closeBadgeGlyph;
    QColor closeBadgeEdge;
    QColor closeBadgeShadow;

    // The screens' primary and secondary text.
    QColor text() const { return foreground; }
    QColor secondaryText() const { return secondaryForeground; }
    // The 22 fields in their order, with their names (for sheets and tests that go through all of them).
    static std::vector<std::pair<const char*, QColor OverlayPalette::*>> fields();

    // The controls' hover fills: the fallback colour; the opacity only matters where surfaces are glass.
    QColor neutralFill(double opacity, const QColor& fallback) const;
};

}  // namespace pill
