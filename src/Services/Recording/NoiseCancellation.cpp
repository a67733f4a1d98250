/*
 * Converts the setting to and from its stored text and keeps it in the user defaults. The texts
 * are spelled out in rawValue() alone; fromRawValue() compares against it for each case, so the
 * two directions cannot drift apart.
 */
#include "Services/Recording/NoiseCancellation.h"

#include <string>

namespace pill {

std::optional<NoiseCancellation> NoiseCancellation::fromRawValue(std::string_view raw) {
    for (Case c : allCases()) {
        if (NoiseCancellation(c).rawValue() == raw) return NoiseCancellation(c);
    }
    return std::nullopt;
}

std::string_view NoiseCancellation::rawValue() const {
    switch (value_) {
    case mediumNoiseCancellation: return "medium";
    case aggressiveNoiseCancellation: return "high";
    case noNoiseCancellation: break;
    }
    return "none";
}

NoiseCancellation NoiseCancellation::saved(const UserDefaults& defaults) {
    const std::optional<nlohmann::json> stored = defaults.value(std::string(kDefaultsKey));
    // The type is checked first because get_ref throws when the stored JSON value is not a string.
    if (stored && stored->is_string()) {
        if (auto level = fromRawValue(stored->get_ref<const std::string&>())) return *level;
    }
    return noNoiseCancellation;
}

void NoiseCancellation::save(NoiseCancellation level, UserDefaults& defaults) {
    defaults.set(std::string(kDefaultsKey), std::string(level.rawValue()));
}

}  // namespace pill
