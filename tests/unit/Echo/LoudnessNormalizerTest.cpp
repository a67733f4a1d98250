/*
 * Feeds constant blocks to the loudness normalizer, where the RMS equals the sample magnitude, so
 * the envelope and gain after each block can be worked out by hand. Both values carry over from
 * block to block, which makes the order of the process() calls part of each expectation. The
 * static limiter and the 16-bit conversion keep no state and are checked on single values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Services/Recording/LoudnessNormalizer.h"
#include "Services/SampleConversion.h"

using namespace pill;

TEST(LoudnessNormalizer, FirstQuietActiveBlockRaisesTheGainSlowly) {
    LoudnessNormalizer n(LoudnessNormalizer::Config::merged());
    std::vector<float> block(1024, 0.01f);
    n.process(block);
    // The first active block sets the envelope outright instead of smoothing it up from 0.
    EXPECT_FLOAT_EQ(n.envelope(), 0.01f);
    // desired min(15.85, 10) = 10, rising at rate 0.05: 1 + 9 × 0.05.
    EXPECT_FLOAT_EQ(n.gain(), 1.45f);
    // The gain ramps across the block from the old value 1 towards 1.45: sample 512 gets 1.225 and
    // the last sample ends one step short of 1.45.
    EXPECT_FLOAT_EQ(block[0], 0.01f);
    EXPECT_FLOAT_EQ(block[512], 0.01f * (1.0f + 512.0f / 1024.0f * 0.45f));
    EXPECT_FLOAT_EQ(block[1023], 0.01f * (1.0f + 1023.0f / 1024.0f * 0.45f));
}

TEST(LoudnessNormalizer, ALoudBlockLowersTheGainFast) {
    LoudnessNormalizer n(LoudnessNormalizer::Config::merged());
    std::vector<float> quiet(1024, 0.01f), loud(1024, 0.5f);
    n.process(quiet);
    n.process(loud);
    // Envelope 0.01 + (0.5 − 0.01) × 0.5; desired 0.1 / 0.255 = 0.392 < 1.45, so rate 0.5.
    EXPECT_FLOAT_EQ(n.envelope(), 0.255f);
    EXPECT_NEAR(n.gain(), 1.45f + (0.1f / 0.255f - 1.45f) * 0.5f, 1e-6);
    EXPECT_NEAR(n.gain(), 0.921f, 5e-4);
}

TEST(LoudnessNormalizer, BlocksAtOrBelowTheActivityFloorChangeNothing) {
    LoudnessNormalizer n(LoudnessNormalizer::Config::merged());
    std::vector<float> first(1024, 0.05f);
    n.process(first);
    const float envelope = n.envelope(), gain = n.gain();

    // A level equal to the floor already counts as inactive; otherwise the envelope would move
    // from 0.05 towards 0.0056 and the gain would rise.
    std::vector<float> atFloor(1024, 0.0056f);
    n.process(atFloor);
    EXPECT_EQ(n.envelope(), envelope);
    EXPECT_EQ(n.gain(), gain);  // desired is the gain itself

    std::vector<float> zeros(1024, 0.0f);
    n.process(zeros);
    EXPECT_EQ(n.envelope(), envelope);
    EXPECT_EQ(n.gain(), gain);
    for (float v : zeros) ASSERT_EQ(v, 0.0f);

    std::vector<float> empty;
    n.process(empty);
    EXPECT_EQ(n.gain(), gain);
}

TEST(LoudnessNormalizer, GainStaysWithinItsBounds) {
    struct Case {
        float level;
        float bound;
    };
    // 0.1 / 0.9 = 0.111 is held at 0.25, and 0.1 / 0.006 = 16.7 at 15.85. The quiet level must
    // stay above the activity floor, or the gain would not move.
    for (const Case& c : {Case{0.9f, 0.25f}, Case{0.006f, 15.85f}}) {
        SCOPED_TRACE(c.level);
        LoudnessNormalizer n(LoudnessNormalizer::Config::merged());
        // Rising at rate 0.05, the gain needs 188 blocks to come within 0.001 of 15.85.
        for (int i = 0; i < 400; ++i) {
            std::vector<float> block(1024, c.level);
            n.process(block);
            for (float v : block) ASSERT_LE(std::fabs(v), 1.0f);
        }
        EXPECT_NEAR(n.gain(), c.bound, 1e-3);
    }
}

TEST(LoudnessNormalizer, SoftLimiter) {
    EXPECT_EQ(LoudnessNormalizer::limit(0.89f), 0.89f);
    EXPECT_EQ(LoudnessNormalizer::limit(-0.5f), -0.5f);
    // Above the knee the curve bends towards 1: the value here equals 0.89 + 0.11 × tanh(1).
    EXPECT_NEAR(LoudnessNormalizer::limit(1.0f), 0.97378f, 1e-5);
    EXPECT_NEAR(LoudnessNormalizer::limit(-1.0f), -0.97378f, 1e-5);
    EXPECT_EQ(LoudnessNormalizer::limit(-2.0f), -1.0f);
    EXPECT_EQ(LoudnessNormalizer::limit(50.0f), 1.0f);
}

TEST(LoudnessNormalizer, ResetKeepsTheConfiguration) {
    LoudnessNormalizer n(LoudnessNormalizer::Config::microphone());
    std::vector<float> block(1024, 0.3f);
    n.process(block);
    n.reset();
    EXPECT_EQ(n.envelope(), 0.0f);
    EXPECT_EQ(n.gain(), 1.0f);
    EXPECT_EQ(n.config().targetRms, 0.0708f);
    EXPECT_EQ(n.config().maxGain, 7.94f);
    EXPECT_EQ(n.config().minGain, 0.5f);
    EXPECT_EQ(n.config().activityFloor, 0.00178f);
}

TEST(LoudnessNormalizer, ConversionToSixteenBits) {
    // v × 32767, rounded half away from zero, clamped.
    EXPECT_EQ(unitToInt16(0.5f), 16384);
    // −16383.5 rounds outward to −16384, mirroring the positive case.
    EXPECT_EQ(unitToInt16(-0.5f), -16384);
    EXPECT_EQ(unitToInt16(-1.0f), -32767);
    EXPECT_EQ(unitToInt16(1.0f), 32767);
    EXPECT_EQ(unitToInt16(std::nanf("")), 0);
}
