/*
 * Serves the switches from a mutex-guarded cache that is loaded from the user defaults at
 * construction and then replaced by each update.
 */
#include "Services/OverlayNotificationPreferencesStore.h"

namespace pill {

OverlayNotificationPreferencesStore::OverlayNotificationPreferencesStore(UserDefaults& defaults)
    : defaults_(defaults) {
    auto stored = defaults_.value(key);
    if (stored && stored->is_object())
        cached_ = OverlayNotificationPreferences::fromDictionary(*stored, OverlayNotificationPreferences{});
}

OverlayNotificationPreferences OverlayNotificationPreferencesStore::current() const {
    std::lock_guard<std::mutex> g(lock_);
    return cached_;
}

OverlayNotificationPreferences OverlayNotificationPreferencesStore::update(const nlohmann::json& payload) {
    OverlayNotificationPreferences next;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Merging and replacing under one lock keeps two concurrent updates from starting at the
        // same old value and losing a change.
        next = OverlayNotificationPreferences::fromDictionary(payload, cached_);
        cached_ = next;
        defaults_.set(key, next.asDictionary());
    }
    // Called after the lock is released, so a callback may call current() without deadlocking.
    if (onChange) onChange(next);
    return next;
}

}  // namespace pill
