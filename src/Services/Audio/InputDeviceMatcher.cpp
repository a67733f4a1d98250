/*
 * Turns a label into an index into the caller's list, in one pass that stops at the first fit.
 */
#include "Services/Audio/InputDeviceMatcher.h"

namespace pill {

std::optional<size_t> InputDeviceMatcher::match(const std::optional<std::string>& label,
                                                const std::vector<InputDeviceCandidate>& devices) {
    if (!label || label->empty() || label->rfind("Default - ", 0) == 0) return std::nullopt;
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        // An empty name would reduce the prefix test to " (" alone.
        if (d.isMonitor || d.name.empty()) continue;
        if (d.name == *label || label->rfind(d.name + " (", 0) == 0) return i;
    }
    return std::nullopt;
}

}  // namespace pill
