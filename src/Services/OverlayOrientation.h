#pragma once
// The widget's layout direction, stored as its raw value "horizontal" or "vertical". Any thread.
#include <optional>
#include <string_view>

namespace pill {

enum class OverlayOrientation { horizontal, vertical };

constexpr std::string_view rawValue(OverlayOrientation orientation) {
    return orientation == OverlayOrientation::vertical ? "vertical" : "horizontal";
}

constexpr OverlayOrientation toggled(OverlayOrientation orientation) {
    return orientation == OverlayOrientation::vertical ? OverlayOrientation::horizontal
                                                       : OverlayOrientation::vertical;
}

// The orientation whose raw value is `text` exactly; nothing otherwise.
constexpr std::optional<OverlayOrientation> overlayOrientationFromRawValue(std::string_view text) {
    if (text == "horizontal") return OverlayOrientation::horizontal;
    if (text == "vertical") return OverlayOrientation::vertical;
    return std::nullopt;
}

}  // namespace pill
