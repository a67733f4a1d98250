/*
 * Keeps two JSON values in the user defaults: an object from device key to mode text, and an array
 * of device keys. Each call reads the stored value again and the writers put the whole value back
 * without a lock, so a second writer in between would lose its entry. A value of the wrong JSON
 * type counts as absent. The two values are independent: noting a failure leaves the remembered
 * mode as it was.
 */
#include "Services/Audio/MicrophoneModeMemory.h"

#include "Services/HelperLog.h"

namespace pill {

MicrophoneModeMemory::MicrophoneModeMemory(UserDefaults& defaults, std::string audioServer)
    : defaults_(defaults), audioServer_(std::move(audioServer)) {}

std::string MicrophoneModeMemory::deviceKey(const std::string& deviceName, const std::string& audioServer) {
    return deviceName + "|" + audioServer;
}

std::optional<MicrophoneMode> MicrophoneModeMemory::mode(const std::string& deviceName) const {
    auto stored = defaults_.value(modeKey);
    if (!stored || !stored->is_object()) return std::nullopt;
    auto it = stored->find(deviceKey(deviceName));
    if (it == stored->end() || !it->is_string()) return std::nullopt;
    return microphoneModeFromRaw(it->get<std::string>());
}

void MicrophoneModeMemory::remember(MicrophoneMode mode, const std::string& deviceName) {
    const std::string key = deviceKey(deviceName);
    const std::string raw(rawValue(mode));
    nlohmann::json dictionary = nlohmann::json::object();
    if (auto stored = defaults_.value(modeKey); stored && stored->is_object()) {
        bool allText = true;
        for (const auto& [k, v] : stored->items()) allText = allText && v.is_string();
        if (allText) dictionary = *stored;
    }
    // An equal entry ends here, with no write and no log line. If a non-text value made the loop
    // discard the stored object, the key is not found, so the write goes ahead even when this mode
    // was stored.
    if (auto it = dictionary.find(key); it != dictionary.end() && *it == raw) return;
    dictionary[key] = raw;
    defaults_.set(modeKey, dictionary);
    HelperLog::write("recorder: remembering mic mode=" + raw + " for " + key);
}

bool MicrophoneModeMemory::voiceProcessingFailed(const std::string& deviceName) const {
    auto stored = defaults_.value(failedKey);
    if (!stored || !stored->is_array()) return false;
    const std::string key = deviceKey(deviceName);
    for (const auto& item : *stored) {
        if (item.is_string() && item.get<std::string>() == key) return true;
    }
    return false;
}

void MicrophoneModeMemory::rememberVoiceProcessingFailed(const std::string& deviceName) {
    if (voiceProcessingFailed(deviceName)) return;
    const std::string key = deviceKey(deviceName);
    nlohmann::json list = nlohmann::json::array();
    // Items that are not text stay in the list, unlike in remember(); a stored value that is no
    // array is replaced.
    if (auto stored = defaults_.value(failedKey); stored && stored->is_array()) list = *stored;
    list.push_back(key);
    defaults_.set(failedKey, list);
    HelperLog::write("recorder: remembering voice processing gives no audio for " + key);
}

}  // namespace pill
