/*
 * Limits a proposed window origin on each axis independently.
 */
#include "Services/OverlayGeometry.h"

namespace pill {

namespace {

double clampAxis(double proposed, double lower, double upper) {
    if (!(lower <= upper)) return lower;  // too large for the frame, or NaN
    double result = proposed;
    if (result < lower) result = lower;
    if (result > upper) result = upper;
    return result;
}

}  // namespace

// With a frame from 0 to 1000 and content from 10 to 110, x may run from -10 to 890, so a proposed
// 950 becomes 890.
Point OverlayGeometry::clampOrigin(Point proposed, const Rect& content, const Rect& visibleFrame) {
    return Point{
        clampAxis(proposed.x, visibleFrame.minX() - content.minX(), visibleFrame.maxX() - content.maxX()),
        clampAxis(proposed.y, visibleFrame.minY() - content.minY(), visibleFrame.maxY() - content.maxY()),
    };
}

}  // namespace pill
