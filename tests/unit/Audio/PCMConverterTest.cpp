/*
 * Checks the conversion of interleaved float buffers to 16-bit samples, from the formats accepted
 * at creation to the buffers refused later. A converter is made for one rate and channel count and
 * either mixes all channels or takes one selected channel. Buffers that do not fit what it was
 * made for give no result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Services/Audio/PCMConverter.h"

using namespace pill;

namespace {

// Builds each sample from its low byte and then its high byte, so the check does not depend on the
// byte order of the machine.
std::vector<int16_t> asSamples(std::span<const uint8_t> bytes) {
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
    return out;
}

}  // namespace

TEST(PCMConverter, RefusesFormatsItCannotConvert) {
    EXPECT_EQ(PCMConverter::create(48000, 1, false), nullptr);  // the server resamples, not the converter
    EXPECT_EQ(PCMConverter::create(16000, 0, false), nullptr);
    EXPECT_EQ(PCMConverter::create(16000, PCMConverter::maxChannels + 1, false), nullptr);
    EXPECT_NE(PCMConverter::create(16000, 2, false), nullptr);
}

TEST(PCMConverter, MonoBecomesLittleEndianS16WithSaturation) {
    auto converter = PCMConverter::create(16000, 1, false);
    const float in[] = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, std::nanf("")};
    auto bytes = converter->convert({in, 7, 1, 16000});
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 14u);
    // Full scale is 32767 on both sides, so 0.5 gives 16383.5, rounded to 16384. The 2.0 is
    // clamped and the NaN becomes 0.
    EXPECT_EQ(asSamples(*bytes), (std::vector<int16_t>{0, 16384, -16384, 32767, -32767, 32767, 0}));
    EXPECT_EQ((*bytes)[2], 0x00);  // 16384 = 0x4000, low byte first
    EXPECT_EQ((*bytes)[3], 0x40);
}

TEST(PCMConverter, DownmixesOrTakesTheSelectedChannel) {
    const float stereo[] = {0.5f, 0.0f, 0.25f, 0.25f, -0.5f, 0.5f};
    auto downmix = PCMConverter::create(16000, 2, false);
    auto mixed = downmix->convertSamples({stereo, 3, 2, 16000});
    ASSERT_TRUE(mixed);
    // Mixing takes the average: the first frame is (0.5 + 0.0) / 2 = 0.25, or 8192, and the last
    // cancels out to 0.
    EXPECT_EQ(std::vector<int16_t>(mixed->begin(), mixed->end()), (std::vector<int16_t>{8192, 8192, 0}));

    // With true as the last argument the converter takes one channel, starting with channel 0
    // until setChannel() changes it.
    auto single = PCMConverter::create(16000, 2, true);
    auto first = single->convertSamples({stereo, 3, 2, 16000});
    EXPECT_EQ(std::vector<int16_t>(first->begin(), first->end()), (std::vector<int16_t>{16384, 8192, -16384}));
    EXPECT_TRUE(single->setChannel(1));
    auto second = single->convertSamples({stereo, 3, 2, 16000});
    EXPECT_EQ(std::vector<int16_t>(second->begin(), second->end()), (std::vector<int16_t>{0, 8192, 16384}));
}

TEST(PCMConverter, RefusesChannelsOutOfRangeAndKeepsThePreviousOne) {
    auto single = PCMConverter::create(16000, 2, true);
    EXPECT_TRUE(single->setChannel(1));
    EXPECT_FALSE(single->setChannel(2));
    EXPECT_FALSE(single->setChannel(-1));
    EXPECT_EQ(single->channel(), 1);
    auto downmix = PCMConverter::create(16000, 2, false);
    // A mixing converter has no selected channel, so it refuses even an index that is in range.
    EXPECT_FALSE(downmix->setChannel(1));
    EXPECT_EQ(downmix->channel(), 0);
}

TEST(PCMConverter, GivesNothingForEmptyMismatchedOrOversizedBuffers) {
    // The last argument limits a buffer to 4 frames: 5 are refused and exactly 4 pass. Each
    // refused call below breaks one condition only.
    auto converter = PCMConverter::create(16000, 1, false, 4);
    const float in[8] = {};
    EXPECT_FALSE(converter->convert({in, 0, 1, 16000}));
    EXPECT_FALSE(converter->convert({nullptr, 4, 1, 16000}));
    EXPECT_FALSE(converter->convert({in, 4, 2, 16000}));
    EXPECT_FALSE(converter->convert({in, 4, 1, 48000}));
    EXPECT_FALSE(converter->convert({in, 5, 1, 16000}));
    EXPECT_TRUE(converter->convert({in, 4, 1, 16000}));
}
