#pragma once
// The two microphone capture modes and their stored texts: voice processing "vp" (echo of the device's
// own output removed, automatic gain) and raw "raw".
#include <optional>
#include <string_view>

namespace pill {

enum class MicrophoneMode { voiceProcessing, raw };

inline std::string_view rawValue(MicrophoneMode mode) { return mode == MicrophoneMode::voiceProcessing ? "vp" : "raw"; }

inline std::optional<MicrophoneMode> microphoneModeFromRaw(std::string_view text) {
    if (text == "vp") return MicrophoneMode::voiceProcessing;
    if (text == "raw") return MicrophoneMode::raw;
    return std::nullopt;
}

}  // namespace pill
