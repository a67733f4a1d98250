#pragma once
// The three notification switches the host reads and changes. A plain value: any thread.
//
// Dictionary form: the three field names as keys, booleans as values (also the host's reply payload).
// `fromDictionary` reads each switch on its own: a boolean, any number (non-zero is true), or the string
// "true"/"false" in any letter case with white space and line ends around it; anything else, or a missing
// key, takes `fallback`'s field.
#include <nlohmann/json.hpp>

namespace pill {

struct OverlayNotificationPreferences {
    bool joinVideoConferencingAndStartTranscribing = true;
    bool meetingIsBeingRecorded = true;
    bool meetingIsSummarized = true;

    bool operator==(const OverlayNotificationPreferences&) const = default;

    nlohmann::json asDictionary() const;
    static OverlayNotificationPreferences fromDictionary(const nlohmann::json& dictionary,
                                                         const OverlayNotificationPreferences& fallback);
};

}  // namespace pill
