#pragma once
// Where the user has placed the widget and how it is laid out. A plain value: any thread.
//
// Dictionary form: "hasCustomPosition" (bool), "left" and "top" (double), "orientation" ("horizontal" or
// "vertical"). `fromDictionary` reads each field on its own and takes `fallback`'s field when the stored
// one is missing or unreadable: a switch may be a boolean or any number (non-zero is true); a coordinate
// any finite number, "left"/"top" first, then the legacy "leftX"/"topY" (read, never written); the
// orientation a string equal to either raw value in any letter case.
#include <nlohmann/json.hpp>

#include "Services/OverlayOrientation.h"

namespace pill {

struct OverlayLayoutPreferences {
    bool hasCustomPosition = false;
    double left = 0;
    double top = 0;
    OverlayOrientation orientation = OverlayOrientation::horizontal;

    // Field-wise; the doubles compare as numbers, so a NaN never equals anything.
    bool operator==(const OverlayLayoutPreferences&) const = default;

    nlohmann::json asDictionary() const;
    static OverlayLayoutPreferences fromDictionary(const nlohmann::json& dictionary,
                                                   const OverlayLayoutPreferences& fallback);
};

}  // namespace pill
