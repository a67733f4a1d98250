/*
 * Converts the layout preferences to and from their JSON form, reading field by field so that one
 * bad entry does not discard the others.
 */
#include "Services/OverlayLayoutPreferences.h"

#include "Services/LenientRead.h"
#include "Services/TextTrim.h"

namespace pill {

nlohmann::json OverlayLayoutPreferences::asDictionary() const {
    // Each inner pair starts with a string, which makes the library build an object instead of an
    // array.
    return nlohmann::json{
        {"hasCustomPosition", hasCustomPosition},
        {"left", left},
        {"top", top},
        {"orientation", std::string(rawValue(orientation))},
    };
}

OverlayLayoutPreferences OverlayLayoutPreferences::fromDictionary(const nlohmann::json& dictionary,
                                                                  const OverlayLayoutPreferences& fallback) {
    OverlayLayoutPreferences result;
    result.hasCustomPosition = lenientSwitch(dictionary, "hasCustomPosition", fallback.hasCustomPosition,
                                             /*acceptText=*/false);
    result.orientation = fallback.orientation;
    if (const nlohmann::json* field = lenientField(dictionary, "orientation"); field && field->is_string()) {
        // The stored text is lower-cased before parsing, so "Vertical" is accepted; an unknown
        // word leaves the fallback set above.
        if (auto parsed = overlayOrientationFromRawValue(asciiLowercased(field->get_ref<const std::string&>())))
            result.orientation = *parsed;
    }
    // Each axis picks its key separately: with only "leftX": 40 stored, left becomes 40, and an
    // unreadable "left" gives way to "leftX" too.
    result.left = lenientCoordinate(dictionary, "left")
                      .value_or(lenientCoordinate(dictionary, "leftX").value_or(fallback.left));
    result.top = lenientCoordinate(dictionary, "top")
                     .value_or(lenientCoordinate(dictionary, "topY").value_or(fallback.top));
    return result;
}

}  // namespace pill
