#pragma once
// The rule that keeps the widget on screen. Pure: any thread.
#include "Services/Geometry.h"

namespace pill {

struct OverlayGeometry {
    OverlayGeometry() = delete;

    // The window origin to use for a proposed one, given the visible content's rectangle relative to the
    // window's origin and a screen's visible frame (screen coordinates, origin at the bottom left). Per
    // axis: the origin is kept between the positions at which the content touches the frame's two edges;
    // content larger than the frame (or a bound that cannot be compared, NaN) puts the content's left,
    // respectively bottom, edge on the frame's.
    static Point clampOrigin(Point proposed, const Rect& content, const Rect& visibleFrame);
};

}  // namespace pill
