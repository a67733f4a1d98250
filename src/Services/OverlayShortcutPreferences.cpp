/*
 * Converts the shortcut setting to and from its JSON object form, replacing each unusable field
 * with the fallback's.
 */
#include "Services/OverlayShortcutPreferences.h"

#include "Services/LenientRead.h"
#include "Services/TextTrim.h"

namespace pill {

nlohmann::json OverlayShortcutPreferences::asDictionary() const {
    return nlohmann::json{{"enabled", enabled}, {"shortcut", shortcut}};
}

OverlayShortcutPreferences OverlayShortcutPreferences::fromDictionary(const nlohmann::json& dictionary,
                                                                      const OverlayShortcutPreferences& fallback) {
    OverlayShortcutPreferences result;
    result.enabled = lenientSwitch(dictionary, "enabled", fallback.enabled, /*acceptText=*/true);
    // Set first, so a missing, non-string or blank field leaves the fallback in place.
    result.shortcut = fallback.shortcut;
    if (const nlohmann::json* field = lenientField(dictionary, "shortcut"); field && field->is_string()) {
        // The view points into the dictionary's own string, hence the copy below. " Ctrl + K\n" is
        // kept as "Ctrl + K".
        std::string_view trimmed = trimWhitespaceAndNewlines(field->get_ref<const std::string&>());
        if (!trimmed.empty()) result.shortcut = std::string(trimmed);
    }
    return result;
}

}  // namespace pill
