#pragma once
// The widget's position and orientation, kept under the user default "overlay.layoutPrefs.v1".
//
// Created from the stored dictionary read leniently (the default value when the key is absent or not a
// dictionary). A change equal to `current` does nothing; any other assigns `current` (subscribers are
// told), writes all four keys as one dictionary (which drops legacy keys) and then calls `onChange`.
// A failed write goes unnoticed here.
//
// Thread contract: main thread only; subscribers and `onChange` are called on it.
#include <functional>

#include "Platform/Observable.h"
#include "Platform/UserDefaults.h"
#include "Services/OverlayLayoutPreferences.h"

namespace pill {

class OverlayLayoutPreferencesStore {
public:
    static constexpr const char* key = "overlay.layoutPrefs.v1";

    explicit OverlayLayoutPreferencesStore(UserDefaults& defaults);
    OverlayLayoutPreferencesStore(const OverlayLayoutPreferencesStore&) = delete;
    OverlayLayoutPreferencesStore& operator=(const OverlayLayoutPreferencesStore&) = delete;

    void toggleOrientation();
    void updateOrientation(OverlayOrientation orientation);
    // Marks the position as the user's own.
    void updatePosition(double left, double top);

    Observable<OverlayLayoutPreferences> current;
    std::function<void(const OverlayLayoutPreferences&)> onChange;

private:
    void apply(const OverlayLayoutPreferences& next);

    UserDefaults& defaults_;
};

}  // namespace pill
