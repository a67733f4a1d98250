/*
 * Takes a snapshot of the shortcut setting at construction; an existing store does not notice
 * later changes to the defaults.
 */
#include "Services/OverlayShortcutPreferencesStore.h"

namespace pill {

OverlayShortcutPreferencesStore::OverlayShortcutPreferencesStore(const UserDefaults& defaults) {
    auto stored = defaults.value(key);
    if (stored && stored->is_object())
        current_ = OverlayShortcutPreferences::fromDictionary(*stored, OverlayShortcutPreferences{});
}

}  // namespace pill
