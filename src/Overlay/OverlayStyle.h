#pragma once
// The overlay's look as a whole: the name of the root coordinate space in which widgets report their hover
// rectangles, and whether surfaces are drawn as system glass. There is no system glass on Linux: every
// surface takes the frosted-tint path, whose behind-window blur becomes the tint itself.
#include <string_view>

namespace pill {

enum class ColorScheme { light, dark };

namespace OverlayStyle {
inline constexpr std::string_view rootCoordinateSpace = "overlayRoot";
inline constexpr bool usesLiquidGlass = false;
}  // namespace OverlayStyle

}  // namespace pill
