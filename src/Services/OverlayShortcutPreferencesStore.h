#pragma once
// The shortcut setting under the user default "overlay.shortcutPrefs.v1", read once at creation (the
// default value when the key is absent or not a dictionary) and never written. Thread contract: created
// on the main thread; `current` is fixed, so any thread may read it.
#include "Platform/UserDefaults.h"
#include "Services/OverlayShortcutPreferences.h"

namespace pill {

class OverlayShortcutPreferencesStore {
public:
    static constexpr const char* key = "overlay.shortcutPrefs.v1";

    explicit OverlayShortcutPreferencesStore(const UserDefaults& defaults);

    const OverlayShortcutPreferences& current() const { return current_; }

private:
    OverlayShortcutPreferences current_;
};

}  // namespace pill
