/*
 * Keeps the names of applications whose prompt is switched off as a JSON array in the user
 * defaults. Queries and additions read the stored list anew, so no copy in memory can go stale.
 */
#include "Services/DisabledAppsPreferencesStore.h"

#include "Services/HelperLog.h"

namespace pill {

DisabledAppsPreferencesStore& DisabledAppsPreferencesStore::shared() {
    static DisabledAppsPreferencesStore store(UserDefaults::standard());
    return store;
}

std::set<std::string> DisabledAppsPreferencesStore::storedNames() const {
    auto stored = defaults_.value(key);
    if (!stored || !stored->is_array()) return {};
    std::set<std::string> names;
    for (const auto& element : *stored) {
        // One element of another type voids the list: ["A", 3] reads as empty, and the next
        // disable("B") stores just ["B"].
        if (!element.is_string()) return {};
        names.insert(element.get<std::string>());
    }
    return names;
}

bool DisabledAppsPreferencesStore::isDisabled(const std::string& name) const {
    if (name.empty()) return false;
    return storedNames().count(name) > 0;
}

void DisabledAppsPreferencesStore::disable(const std::string& name) {
    if (name.empty()) return;
    std::set<std::string> names = storedNames();
    names.insert(name);
    defaults_.set(key, nlohmann::json(names));
    HelperLog::writeStdout("disabled prompt overlay for app: " + name);
}

void DisabledAppsPreferencesStore::resetAll() {
    defaults_.remove(key);
    HelperLog::writeStdout("reset all disabled apps");
}

}  // namespace pill
