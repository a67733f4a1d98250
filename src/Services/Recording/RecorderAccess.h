#pragma once
// The two permissions the session recorder asks about before it records: the microphone's and the
// system audio's. The captures themselves come through AudioCaptureFactory (Services/Audio/AudioCaptures.h).
//
// On Linux neither needs a prompt: the microphone counts as granted (an access error of the audio server
// surfaces as AudioCaptureError::permissionDenied from the capture's start) and system audio is granted
// whenever it is supported. Tests stand in answers of their own. Any thread; answers may come on any thread.
#include <functional>

namespace pill {

enum class RecorderPermission { granted, denied, undecided };

class RecorderAccess {
public:
    virtual ~RecorderAccess() = default;
    virtual RecorderPermission microphonePermission() = 0;
    // Asks for microphone access; the answer comes later, on any thread (or never).
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;
    virtual RecorderPermission systemAudioPermission() = 0;
    // Asks once per process while undecided; returns at once.
    virtual void requestSystemAudioPermissionIfUndecided() = 0;
};

// The permissions of this platform.
class SystemRecorderAccess final : public RecorderAccess {
public:
    RecorderPermission microphonePermission() override { return RecorderPermission::granted; }
    void requestMicrophoneAccess(std::function<void(bool)> answer) override { answer(true); }
    RecorderPermission systemAudioPermission() override;
    void requestSystemAudioPermissionIfUndecided() override;
};

}  // namespace pill
