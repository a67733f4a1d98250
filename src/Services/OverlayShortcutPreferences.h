#pragma once
// The shortcut setting the host can read; the helper only stores and reports it. A plain value: any
// thread.
//
// Dictionary form: "enabled" (bool) and "shortcut" (string). `fromDictionary`: "shortcut" when it is a
// string that is not empty once trimmed of white space and line ends, kept trimmed; "enabled" by the
// switch rule (a boolean, any number, or "true"/"false" in any case with white space around); anything
// else takes `fallback`'s field.
#include <string>

#include <nlohmann/json.hpp>

namespace pill {

struct OverlayShortcutPreferences {
    bool enabled = true;
    std::string shortcut = "Ctrl + S";

    bool operator==(const OverlayShortcutPreferences&) const = default;

    nlohmann::json asDictionary() const;
    static OverlayShortcutPreferences fromDictionary(const nlohmann::json& dictionary,
                                                     const OverlayShortcutPreferences& fallback);
};

}  // namespace pill
