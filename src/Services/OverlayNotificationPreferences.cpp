/*
 * Converts the three notification switches to and from their JSON object form. Both directions
 * spell the same key strings, so a key renamed on one side only would make stored values read back
 * as the fallback.
 */
#include "Services/OverlayNotificationPreferences.h"

#include "Services/LenientRead.h"

namespace pill {

nlohmann::json OverlayNotificationPreferences::asDictionary() const {
    return nlohmann::json{
        {"joinVideoConferencingAndStartTranscribing", joinVideoConferencingAndStartTranscribing},
        {"meetingIsBeingRecorded", meetingIsBeingRecorded},
        {"meetingIsSummarized", meetingIsSummarized},
    };
}

OverlayNotificationPreferences OverlayNotificationPreferences::fromDictionary(
    const nlohmann::json& dictionary, const OverlayNotificationPreferences& fallback) {
    OverlayNotificationPreferences result;
    // Each switch falls back on its own: with an all-true fallback, {"meetingIsSummarized": 0}
    // gives true, true, false.
    result.joinVideoConferencingAndStartTranscribing =
        lenientSwitch(dictionary, "joinVideoConferencingAndStartTranscribing",
                      fallback.joinVideoConferencingAndStartTranscribing, /*acceptText=*/true);
    result.meetingIsBeingRecorded =
        lenientSwitch(dictionary, "meetingIsBeingRecorded", fallback.meetingIsBeingRecorded, true);
    result.meetingIsSummarized = lenientSwitch(dictionary, "meetingIsSummarized", fallback.meetingIsSummarized, true);
    return result;
}

}  // namespace pill
