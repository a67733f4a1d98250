#pragma once
// The user-default memory of which microphone mode works on which device under which audio server, and
// of devices whose voice processing gave no audio.
//
// A device key is the device name, "|", then the audio server's name and version ("USB Mic|pulseaudio
// 16.1"), so that a server update starts the memory afresh. Keys: "recorder.microphoneMode.v1"
// (dictionary of key -> "vp"/"raw") and "recorder.voiceProcessingFailed.v1" (list of keys).
// Used from the recorder's queue only.
#include <optional>
#include <string>

#include "Platform/UserDefaults.h"
#include "Services/Audio/MicrophoneMode.h"

namespace pill {

class MicrophoneModeMemory {
public:
    static constexpr const char* modeKey = "recorder.microphoneMode.v1";
    static constexpr const char* failedKey = "recorder.voiceProcessingFailed.v1";

    // `audioServer` is "{server name} {server version}" (MicrophoneCapture::audioServerIdentity()).
    MicrophoneModeMemory(UserDefaults& defaults, std::string audioServer);

    static std::string deviceKey(const std::string& deviceName, const std::string& audioServer);
    std::string deviceKey(const std::string& deviceName) const { return deviceKey(deviceName, audioServer_); }

    // The remembered mode, or nothing when the dictionary is missing, the key is missing, or its value is
    // not "vp"/"raw".
    std::optional<MicrophoneMode> mode(const std::string& deviceName) const;
    // Stores the mode unless it is stored already, then logs; a dictionary holding a non-text value is
    // replaced by one holding only this key.
    void remember(MicrophoneMode mode, const std::string& deviceName);
    bool voiceProcessingFailed(const std::string& deviceName) const;
    void rememberVoiceProcessingFailed(const std::string& deviceName);

private:
    UserDefaults& defaults_;
    std::string audioServer_;
};

}  // namespace pill
