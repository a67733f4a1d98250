#pragma once
// The display names of the applications whose recording prompt the user turned off, kept under the user
// default "overlay.disabledApps.v1" as an array of strings without duplicates.
//
// Nothing is kept in memory: every call reads the user default afresh. A value that is absent or not an
// array of strings counts as the empty set. Names are compared exactly (case-sensitive, untrimmed); the
// empty name is never disabled. `disable` prints "[MacHelper] disabled prompt overlay for app: <name>"
// and `resetAll` "[MacHelper] reset all disabled apps" on standard output.
//
// Thread contract: main thread (the prompt choice and the overlay's actions run there). `shared()` is
// the one instance over the standard user defaults; tests make their own over another store.
#include <set>
#include <string>

#include "Platform/UserDefaults.h"

namespace pill {

class DisabledAppsPreferencesStore {
public:
    static constexpr const char* key = "overlay.disabledApps.v1";

    static DisabledAppsPreferencesStore& shared();
    explicit DisabledAppsPreferencesStore(UserDefaults& defaults) : defaults_(defaults) {}

    bool isDisabled(const std::string& name) const;
    void disable(const std::string& name);
    void resetAll();

private:
    std::set<std::string> storedNames() const;

    UserDefaults& defaults_;
};

}  // namespace pill
