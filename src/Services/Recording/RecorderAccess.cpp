/*
 * Translates the system-audio permission into the recorder's own enum and forwards the request for
 * it, which keeps SystemAudioPermission out of the recorder's interface.
 */
#include "Services/Recording/RecorderAccess.h"

#include "Services/Audio/SystemAudioPermission.h"

namespace pill {

RecorderPermission SystemRecorderAccess::systemAudioPermission() {
    switch (SystemAudioPermission::status()) {
        case SystemAudioPermission::Status::granted: return RecorderPermission::granted;
        case SystemAudioPermission::Status::denied: return RecorderPermission::denied;
        case SystemAudioPermission::Status::undecided: return RecorderPermission::undecided;
    }
    // Reached only by a status outside the three cases, which counts as undecided.
    return RecorderPermission::undecided;
}

void SystemRecorderAccess::requestSystemAudioPermissionIfUndecided() { SystemAudioPermission::requestIfUndecided(); }

}  // namespace pill
