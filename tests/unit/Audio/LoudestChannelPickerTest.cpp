/*
 * Feeds synthetic interleaved buffers to the picker until it names the loudest channel. The picker
 * keeps state between calls: it needs ten buffers that are not silent, answers once, and gives
 * nothing after that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Services/Audio/LoudestChannelPicker.h"

using namespace pill;

namespace {

// Interleaved frames with a constant amplitude per channel.
std::vector<float> frames(size_t count, std::vector<float> amplitudes) {
    std::vector<float> out;
    for (size_t i = 0; i < count; ++i) {
        // The sign flips with each frame but the size stays, so a channel's RMS equals its
        // amplitude: 0.1 reads as 20 log10(0.1) = -20 dB.
        for (float a : amplitudes) out.push_back(i % 2 ? a : -a);
    }
    return out;
}

}  // namespace

TEST(LoudestChannelPicker, ChoosesTheLiveChannelAtTheTenthNonSilentBuffer) {
    LoudestChannelPicker picker(2);
    const auto silent = frames(320, {0.0f, 0.0f});
    const auto rightOnly = frames(320, {0.0f, 0.1f});
    // Digital silence does not count towards the ten.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(picker.add({silent.data(), 320, 2, 16000}));
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(picker.add({rightOnly.data(), 320, 2, 16000}));
    auto choice = picker.add({rightOnly.data(), 320, 2, 16000});
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->channel, 1);
    ASSERT_EQ(choice->channels, 2u);
    EXPECT_NEAR(choice->rmsDb[1], 20 * std::log10(0.1), 0.01);
    EXPECT_NEAR(choice->rmsDb[0], -180, 0.01);  // 10 log10(1e-18)
    // Exactly once.
    EXPECT_FALSE(picker.add({rightOnly.data(), 320, 2, 16000}));
    EXPECT_TRUE(picker.decided());
}

TEST(LoudestChannelPicker, ALaterChannelMustBeStrictlyLouder) {
    LoudestChannelPicker picker(3);
    const auto even = frames(160, {0.2f, 0.2f, 0.1f});
    std::optional<LoudestChannelPicker::Choice> choice;
    for (int i = 0; i < 10 && !choice; ++i) choice = picker.add({even.data(), 160, 3, 16000});
    ASSERT_TRUE(choice);
    // Channels 0 and 1 tie at 0.2, and the tie goes to the lower index.
    EXPECT_EQ(choice->channel, 0);
}
