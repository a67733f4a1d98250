/*
 * Loads the layout once at construction, then sends each change through apply, which updates the
 * observable value, the defaults and the listener.
 */
#include "Services/OverlayLayoutPreferencesStore.h"

namespace pill {

namespace {

OverlayLayoutPreferences load(const UserDefaults& defaults) {
    auto stored = defaults.value(OverlayLayoutPreferencesStore::key);
    // A missing or non-object entry gives the default layout.
    if (!stored || !stored->is_object()) return OverlayLayoutPreferences{};
    return OverlayLayoutPreferences::fromDictionary(*stored, OverlayLayoutPreferences{});
}

}  // namespace

OverlayLayoutPreferencesStore::OverlayLayoutPreferencesStore(UserDefaults& defaults)
    : current(load(defaults)), defaults_(defaults) {}

void OverlayLayoutPreferencesStore::toggleOrientation() { updateOrientation(toggled(current.get().orientation)); }

void OverlayLayoutPreferencesStore::updateOrientation(OverlayOrientation orientation) {
    OverlayLayoutPreferences next = current.get();
    next.orientation = orientation;
    apply(next);
}

void OverlayLayoutPreferencesStore::updatePosition(double left, double top) {
    OverlayLayoutPreferences next = current.get();
    // Set even when the coordinates stay the same, so moving a default layout to (0, 0) still
    // counts as a change.
    next.hasCustomPosition = true;
    next.left = left;
    next.top = top;
    apply(next);
}

void OverlayLayoutPreferencesStore::apply(const OverlayLayoutPreferences& next) {
    // An unchanged layout is neither written nor announced.
    if (next == current.get()) return;
    // Updated before onChange runs, so a listener that reads current sees the new layout.
    current.set(next);
    defaults_.set(key, next.asDictionary());
    if (onChange) onChange(next);
}

}  // namespace pill
