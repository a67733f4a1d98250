#include <gtest/gtest.h>

#include "Services/Audio/InputDeviceMatcher.h"

using namespace pill;

TEST(InputDeviceMatcher, LabelTable) {
    const std::vector<InputDeviceCandidate> devices = {
        {"Monitor of Speakers", true}, {"USB Mic", false},          {"USB Mic (0d8c:0014)", false},
        {"Headset", false},            {"Default - Headset", false}, {"", false},
    };
    struct Case {
        std::optional<std::string> label;
        std::optional<size_t> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"Default - Headset", std::nullopt},      // the host's name for the default device
        {"USB Mic (0d8c:0014)", 1},               // prefix match wins: it comes first in the server's order
        {"USB Mic", 1},
        {"Headset", 3},
        {"Headset (Bluetooth)", 3},
        {"Headsets", std::nullopt},               // a prefix without " (" is no match
        {"Monitor of Speakers", std::nullopt},    // a monitor is not a microphone
        {"Unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label.value_or("<none>"));
        EXPECT_EQ(InputDeviceMatcher::match(c.label, devices), c.expected);
    }
}

TEST(InputDeviceMatcher, AnExactNameWinsOnlyWhenItComesFirst) {
    const std::vector<InputDeviceCandidate> devices = {{"USB Mic (0d8c:0014)", false}, {"USB Mic", false}};
    EXPECT_EQ(InputDeviceMatcher::match(std::string("USB Mic (0d8c:0014)"), devices), 0u);
}
