#pragma once
// The widget chrome's and drag handle's arithmetic, as pure functions so that tables test them without a
// toolkit. Two coordinate spaces meet here:
// - the overlay root's (origin top-left of the content, y down), in which widgets report where the pointer
//   counts as over them;
// - the screen space of the layout store (origin bottom-left of the main screen, y up), in which the drag
//   handle clamps and reports positions. The toolkit's own screen space (origin top-left of the whole
//   desktop, which other screens left of or above the main one move away from the main screen's corner; y
//   down) is converted to it only where a window is moved.
// Any thread.
#include <optional>
#include <vector>

#include "Services/Geometry.h"

namespace pill {

enum class WidgetSidePlacement { trailing, bottom };

struct WidgetSize {
    double width = 0;
    double height = 0;
    bool operator==(const WidgetSize&) const = default;
};

namespace WidgetGeometry {

inline constexpr double thickness = 48;        // the capsule across its axis
inline constexpr double countdownHeight = 3;
inline constexpr double badgeSide = 20;
inline constexpr double badgeOffset = -6;      // the badge's top-left from the capsule's top-left
inline constexpr double hotBand = 6;           // the badge's band left of and above the capsule
inline constexpr double trailingSideGap = 6;
inline constexpr double bottomSideGap = 8;
inline constexpr double trailingSideReach = 42;  // gap + the recording screen's 36-point side button
inline constexpr double bottomSideReach = 44;    // gap + 36
inline constexpr double dragThreshold = 4;
inline constexpr double halfHorizontalPanel = 224;  // half of the 448-point horizontal panel
// How far a surface's drop shadow (12-point radius, 8 points down) reaches beyond its shape: its blur spreads
// 18 points, so 10 above, 18 to either side and 26 below.
inline constexpr double shadowSpread = 18;
inline constexpr double shadowDrop = 8;
// The room a side button keeps around its shape on every side for its shadow (the deepest reach, so that
// its shape stays centred and scales about its own centre).
inline constexpr double sideShadowRoom = shadowSpread + shadowDrop;
// The room a widget keeps above its capsule: what the side button's room reaches over a 48-point capsule.
inline constexpr double chromeTop = sideShadowRoom;

// The room around a capsule, inside the widget's own rectangle, for what is drawn outside the capsule: its
// shadow, the side item with its shadow and the close badge. The same on the left and the right (the
// capsule stays centred across), `chromeTop` above. None of it is part of what the widget reports.
struct ChromeMargins {
    double horizontal = 0;
    double top = 0;
    double bottom = 0;
    bool operator==(const ChromeMargins&) const = default;
};
// `sideShape` is the side item's shape (its size without its shadow room); ignored without a side.
ChromeMargins chromeMargins(bool hasSide, WidgetSidePlacement placement, WidgetSize sideShape);

// The rectangle in which the pointer is over a widget whose capsule has `frame` (root space): a 6-point
// band added at the left and top, and the side slot's reach when the widget has a side item.
Rect hotRect(const Rect& frame, bool hasSide, WidgetSidePlacement placement);

// The null rectangle: the identity of union (nothing reported).
Rect nullRect();
bool isNull(const Rect& rect);
// Union of what every live widget reports; the null rectangle when none does.
Rect mergeHotRects(const std::vector<Rect>& rects);
// The larger width and the larger height over every report; (0, 0) when none.
WidgetSize mergeSizes(const std::vector<WidgetSize>& sizes);

// The countdown bar's width over a widget `width` wide; nothing when there is no countdown.
std::optional<double> countdownWidth(std::optional<double> countdown, double width);

bool sideSlotShown(bool hasSide, bool hovered, bool sideTucked);
bool closeBadgeShown(bool hasClose, bool hovered);

// Whether a press moved by (dx, dy) has become a drag.
bool passesDragThreshold(double dx, double dy);
// What the end of a drag reports for a window whose frame (screen space) is `frame`: (left, top).
Point dragEndPosition(const Rect& frame);

// A rectangle given in the toolkit's screen space in screen space, and back for an origin, with
// `primaryBottomLeft` the main screen's bottom-left corner in the toolkit's space:
// specX = qtX - primaryBottomLeft.x, specY = primaryBottomLeft.y - (qtY + height).
Rect fromToolkitScreen(const Rect& rect, Point primaryBottomLeft);
Point toToolkitOrigin(Point origin, double height, Point primaryBottomLeft);
// A child rectangle given in its window's coordinates (y down) relative to the window's origin in screen
// space (its bottom-left, y up).
Rect fromToolkitWindow(const Rect& child, double windowHeight);

}  // namespace WidgetGeometry
}  // namespace pill
