/*
 * Pure arithmetic for the widget's rectangles: where the pointer counts as near, how much room the
 * chrome needs, and conversion to and from the toolkit's coordinates. Nothing here keeps state.
 * The toolkit measures y downward from the top, so the conversions flip the vertical axis and
 * exchange a rectangle's top edge for its bottom one.
 */
#include "Overlay/WidgetGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pill::WidgetGeometry {

Rect hotRect(const Rect& frame, bool hasSide, WidgetSidePlacement placement) {
    // Moving the origin out and growing the size by the same band leaves the far edges (maxX,
    // maxY) in place; only a side slot pushes one of them out.
    Rect r{frame.x - hotBand, frame.y - hotBand, frame.width + hotBand, frame.height + hotBand};
    if (hasSide) {
        if (placement == WidgetSidePlacement::bottom) r.height += bottomSideReach;
        else r.width += trailingSideReach;
    }
    return r;
}

ChromeMargins chromeMargins(bool hasSide, WidgetSidePlacement placement, WidgetSize sideShape) {
    ChromeMargins m{shadowSpread, chromeTop, shadowSpread + shadowDrop};
    m.horizontal = std::max(m.horizontal, hotBand - badgeOffset);  // the badge's own room
    if (!hasSide) return m;
    if (placement == WidgetSidePlacement::bottom) {
        m.bottom = std::max(m.bottom, bottomSideGap + sideShape.height + sideShadowRoom);
        // The side shape is centred on the widget, so half its excess width sticks out at each
        // end; a narrower one gives a negative half, which max() ignores.
        m.horizontal = std::max(m.horizontal, (sideShape.width - thickness) / 2 + sideShadowRoom);
    } else {
        m.horizontal = std::max(m.horizontal, trailingSideGap + sideShape.width + sideShadowRoom);
        m.bottom = std::max(m.bottom, (sideShape.height - thickness) / 2 + sideShadowRoom);
    }
    return m;
}

Rect nullRect() {
    const double inf = std::numeric_limits<double>::infinity();
    return Rect{inf, inf, 0, 0};
}

bool isNull(const Rect& rect) { return std::isinf(rect.x) || std::isinf(rect.y); }

Rect mergeHotRects(const std::vector<Rect>& rects) {
    Rect out = nullRect();
    for (const Rect& r : rects) {
        if (isNull(r)) continue;
        // The first real rectangle replaces the null one outright, since its infinite origin would
        // make the maximum edges infinite.
        if (isNull(out)) {
            out = Rect{r.minX(), r.minY(), r.maxX() - r.minX(), r.maxY() - r.minY()};
            continue;
        }
        const double x0 = std::min(out.minX(), r.minX()), y0 = std::min(out.minY(), r.minY());
        const double x1 = std::max(out.maxX(), r.maxX()), y1 = std::max(out.maxY(), r.maxY());
        out = Rect{x0, y0, x1 - x0, y1 - y0};
    }
    return out;
}

WidgetSize mergeSizes(const std::vector<WidgetSize>& sizes) {
    WidgetSize out;
    for (const WidgetSize& s : sizes) {
        out.width = std::max(out.width, s.width);
        out.height = std::max(out.height, s.height);
    }
    return out;
}

std::optional<double> countdownWidth(std::optional<double> countdown, double width) {
    if (!countdown) return std::nullopt;
    // Limits the fraction to 0...1: at width 200, 0.25 gives 50 and 1.5 gives 200.
    const double f = *countdown <= 0 ? 0 : (*countdown > 1 ? 1 : *countdown);
    return f * width;
}

bool sideSlotShown(bool hasSide, bool hovered, bool sideTucked) { return hasSide && hovered && !sideTucked; }
bool closeBadgeShown(bool hasClose, bool hovered) { return hasClose && hovered; }

// A distance exactly at the threshold already counts as a drag.
bool passesDragThreshold(double dx, double dy) { return !(std::hypot(dx, dy) < dragThreshold); }

Point dragEndPosition(const Rect& frame) {
    return Point{(frame.minX() + frame.maxX()) / 2 - halfHorizontalPanel, frame.maxY()};
}

// With the primary bottom-left at (0, 1080), a rectangle at y = 100 and 50 high gets y = 930;
// toToolkitOrigin() turns 930 back into 100.
Rect fromToolkitScreen(const Rect& rect, Point primaryBottomLeft) {
    return Rect{rect.x - primaryBottomLeft.x, primaryBottomLeft.y - (rect.y + rect.height), rect.width, rect.height};
}

Point toToolkitOrigin(Point origin, double height, Point primaryBottomLeft) {
    return Point{origin.x + primaryBottomLeft.x, primaryBottomLeft.y - (origin.y + height)};
}

Rect fromToolkitWindow(const Rect& child, double windowHeight) {
    return Rect{child.x, windowHeight - (child.y + child.height), child.width, child.height};
}

}  // namespace pill::WidgetGeometry
