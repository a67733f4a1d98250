#pragma once
// The notification switches, kept under the user default "overlay.notificationPrefs.v1".
//
// Created from the stored dictionary read leniently with every missing field true (all true when the key
// is absent or not a dictionary). `update` takes a payload dictionary (in practice the host's request):
// fields present and readable in it replace the current ones, the others stay; the result is cached and
// its full dictionary written, even when nothing changed; `onChange` is then called with it (outside the
// lock, also when nothing changed). A payload that is not an object changes nothing but is still written
// and reported. A failed write goes unnoticed here.
//
// Thread contract: created and updated on the main thread (`onChange` runs on the thread that called
// `update`); `current` may be read from any thread: the cached value is guarded by a mutex, held while a
// new value is computed and written, never while `onChange` runs. Set `onChange` before the first update.
#include <functional>
#include <mutex>

#include "Platform/UserDefaults.h"
#include "Services/OverlayNotificationPreferences.h"

namespace pill {

class OverlayNotificationPreferencesStore {
public:
    static constexpr const char* key = "overlay.notificationPrefs.v1";

    explicit OverlayNotificationPreferencesStore(UserDefaults& defaults);
    OverlayNotificationPreferencesStore(const OverlayNotificationPreferencesStore&) = delete;
    OverlayNotificationPreferencesStore& operator=(const OverlayNotificationPreferencesStore&) = delete;

    OverlayNotificationPreferences current() const;
    OverlayNotificationPreferences update(const nlohmann::json& payload);

    std::function<void(const OverlayNotificationPreferences&)> onChange;

private:
    UserDefaults& defaults_;
    mutable std::mutex lock_;
    OverlayNotificationPreferences cached_;
};

}  // namespace pill
