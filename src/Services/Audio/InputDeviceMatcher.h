#pragma once
// Which input device a label from the host selects.
//
// No device for an absent or empty label or one that begins with "Default - ". Otherwise the first input
// device, in the server's order, whose name equals the label or whose name followed by " (" begins it
// (so "USB Mic (0d8c:0014)" selects "USB Mic"). Monitors of outputs are not input devices. Pure.
#include <optional>
#include <string>
#include <vector>

namespace pill {

struct InputDeviceCandidate {
    std::string name;  // what people see (the source's description)
    bool isMonitor = false;
};

struct InputDeviceMatcher {
    static std::optional<size_t> match(const std::optional<std::string>& label,
                                       const std::vector<InputDeviceCandidate>& devices);
};

}  // namespace pill
