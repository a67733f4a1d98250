/*
 * Checks the merged processor mostly by comparison: its output must equal that of a bare
 * normalizer, of a processor without noise removal, of one given clamped input, or of its own
 * earlier run. Blocks go in as floats in the 16-bit range and come out as 16-bit samples with an
 * RMS taken before levelling. Levelling and suppression both keep state, so two compared
 * processors must get the same blocks in the same order. The suppressor's framing, delay and
 * failure handling are tested on their own with the fake engine, whose log outlives each engine
 * built from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeAecEngine.h"
#include "Services/Recording/LoudnessNormalizer.h"
#include "Services/Recording/MergedAudioProcessor.h"
#include "Services/Recording/WebRtcNoiseSuppressor.h"
#include "Services/SampleConversion.h"

using namespace pill;
using namespace pill::test;

namespace {

// A block in the 16-bit range: a 440 Hz tone.
std::vector<float> toneBlock(float amplitude, std::size_t offset = 0) {
    std::vector<float> block(MergedAudioProcessor::kBlockSize);
    // The offset continues the phase, so successive blocks join into one tone without a click at
    // the border.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = amplitude * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(offset + i) / 16000.0f);
    return block;
}

}  // namespace

// The factory must not even be called at this level. A normalizer with the merged configuration
// runs alongside as the model, and its state has to follow the processor's over all five blocks.
TEST(MergedAudioProcessor, WithoutNoiseRemovalTheBlockIsOnlyLevelled) {
    bool factoryCalled = false;
    MergedAudioProcessor processor(NoiseCancellation::noNoiseCancellation, [&] {
        factoryCalled = true;
        return std::unique_ptr<NoiseSuppressor>();
    });
    EXPECT_FALSE(factoryCalled);
    EXPECT_FALSE(processor.noiseSuppression());
    EXPECT_EQ(processor.level(), NoiseCancellation::noNoiseCancellation);

    LoudnessNormalizer reference(LoudnessNormalizer::Config::merged());
    for (int k = 0; k < 5; ++k) {
        // The jump at block 3 covers both directions of the gain: it rises on the quiet tone (RMS
        // about 0.022) and falls on the loud one (about 0.43).
        const std::vector<float> input = toneBlock(k < 3 ? 1000.0f : 20000.0f, k * 1024u);
        std::vector<float> expected(input.size());
        double sum = 0.0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            expected[i] = input[i] / 32768.0f;
            // The sum is taken before process() levels the samples in place, because the reported
            // RMS is the level before the gain.
            sum += static_cast<double>(expected[i]) * expected[i];
        }
        reference.process(expected);
        const MergedAudioProcessor::Block block = processor.process(input);
        ASSERT_EQ(block.samples.size(), 1024u);
        EXPECT_FLOAT_EQ(block.rms, static_cast<float>(std::sqrt(sum / 1024.0)));
        for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(block.samples[i], unitToInt16(expected[i])) << i;
    }
}

// A factory may fail by returning null or by throwing. Either way construction succeeds, one line
// is logged, and the output equals that of a processor set to no noise removal.
TEST(MergedAudioProcessor, FallsBackToLevellingWhenTheSuppressorCannotBeBuilt) {
    struct Case {
        std::string name;
        NoiseSuppressorFactory factory;
        std::string line;
    };
    const Case cases[] = {
        {"unavailable", [] { return std::unique_ptr<NoiseSuppressor>(); },
         "[MacHelper] audio: Sound Isolation unavailable; loudness only\n"},
        {"setup failed",
         []() -> std::unique_ptr<NoiseSuppressor> { throw std::runtime_error("processor refused the format"); },
         "[MacHelper] audio: Sound Isolation setup failed: processor refused the format; loudness only\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the constructor runs under the capture, so the line has to be written there and not
        // at the first block.
        testing::internal::CaptureStderr();
        MergedAudioProcessor processor(NoiseCancellation::aggressiveNoiseCancellation, c.factory);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, c.line);
        EXPECT_FALSE(processor.noiseSuppression());

        MergedAudioProcessor levelOnly(NoiseCancellation::noNoiseCancellation);
        for (int k = 0; k < 3; ++k) {
            const auto input = toneBlock(3000.0f, k * 1024u);
            EXPECT_EQ(processor.process(input).samples, levelOnly.process(input).samples);
        }
    }
}

// NaN counts as silence and everything beyond the 16-bit range clamps, before the suppressor or the
// leveller see it: a processor given invalid samples behaves exactly like one given their clamped values.
TEST(MergedAudioProcessor, InvalidSamplesNeverReachTheOutput) {
    for (NoiseCancellation level : {NoiseCancellation::noNoiseCancellation, NoiseCancellation::mediumNoiseCancellation}) {
        SCOPED_TRACE(std::string(level.rawValue()));
        // Both processors start in the same state, so any later difference can only come from the
        // four replaced samples.
        MergedAudioProcessor given(level), clamped(level);
        std::vector<float> bad = toneBlock(3000.0f), valid = bad;
        bad[10] = std::numeric_limits<float>::quiet_NaN();
        bad[11] = std::numeric_limits<float>::infinity();
        bad[12] = -std::numeric_limits<float>::infinity();
        bad[13] = 1e9f;
        valid[10] = 0.0f;
        valid[11] = 32767.0f;
        // The 16-bit range is not symmetric: negative infinity clamps to −32768, positive infinity
        // to 32767.
        valid[12] = -32768.0f;
        valid[13] = 32767.0f;
        // Only block 0 differs. The 39 ordinary blocks after it show that nothing invalid stays
        // behind in the gain, the envelope or the suppressor's state.
        for (int k = 0; k < 40; ++k) {
            const auto a = given.process(k == 0 ? bad : toneBlock(3000.0f, k * 1024u));
            const auto b = clamped.process(k == 0 ? valid : toneBlock(3000.0f, k * 1024u));
            ASSERT_TRUE(std::isfinite(a.rms)) << k;
            ASSERT_EQ(a.rms, b.rms) << k;
            ASSERT_EQ(a.samples, b.samples) << k;
        }
    }
}

TEST(MergedAudioProcessorDeathTest, AnyOtherBlockLengthStopsTheProcess) {
    // This style runs the test anew in a child process instead of only forking, which matters once
    // other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MergedAudioProcessor processor(NoiseCancellation::noNoiseCancellation);
    // One length on each side of 1024: a short block is not padded and a long one is not cut.
    std::vector<float> shortBlock(1000, 0.0f), longBlock(1025, 0.0f);
    EXPECT_DEATH(processor.process(shortBlock), "1000 samples, expected 1024");
    EXPECT_DEATH(processor.process(longBlock), "1025 samples, expected 1024");
}

TEST(WebRtcNoiseSuppressor, DelaysByOneFrameAndPassesRejectedFramesUnprocessed) {
    FakeAecLog log;
    log.captureGain = 0.5f;
    // Calls count from 0, so the fourth frame fails: input samples 480 to 639, which come out at
    // 640 to 799.
    log.failCapture = {3};
    auto suppressor = WebRtcNoiseSuppressor::createWith(fakeFactory(log));
    ASSERT_TRUE(suppressor);
    EXPECT_EQ(suppressor->delaySamples(), 160u);
    std::vector<float> out;
    // The 3072 samples make 19 whole frames and leave 32 waiting, so block borders fall inside
    // frames.
    for (long k = 0; k < 3; ++k) {
        std::vector<float> block = micRange(k * 1024, 1024);
        suppressor->process(block);
        out.insert(out.end(), block.begin(), block.end());
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i < 160) {
            ASSERT_EQ(out[i], 0.0f);
            continue;
        }
        const float in = micValue(static_cast<long>(i) - 160);
        // The gain of 0.5 tells the two paths apart: a rejected frame must come out at full value,
        // not halved and not silent.
        const bool rejected = i - 160 >= 3 * 160 && i - 160 < 4 * 160;
        ASSERT_EQ(out[i], rejected ? in : 0.5f * in) << i;
    }
    EXPECT_EQ(suppressor->failedFrames(), 1u);

    // A reset builds a fresh processor and restores the delay line.
    suppressor->reset();
    // One engine came from createWith(), the second from the reset. The log's call count runs on
    // past 3, so no frame fails in the new run.
    EXPECT_EQ(log.enginesBuilt, 2);
    std::vector<float> block = micRange(0, 1024);
    suppressor->process(block);
    for (std::size_t i = 0; i < 160; ++i) ASSERT_EQ(block[i], 0.0f);
    EXPECT_EQ(block[160], 0.5f * micValue(0));
}

TEST(WebRtcNoiseSuppressor, NoProcessorNoSuppressor) {
    EXPECT_EQ(WebRtcNoiseSuppressor::createWith(failingFactory()), nullptr);
}

TEST(MergedAudioProcessor, ResetMakesTwoRunsIdentical) {
    MergedAudioProcessor processor(NoiseCancellation::mediumNoiseCancellation);
    ASSERT_TRUE(processor.noiseSuppression());
    // The fixed seed repeats the noise from run to run; the blocks are built once and fed twice,
    // so both passes get identical input.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    std::vector<std::vector<float>> blocks(20);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        blocks[k] = toneBlock(4000.0f, k * 1024u);
        for (float& v : blocks[k]) v += noise(random);
    }
    std::vector<MergedAudioProcessor::Block> first, second;
    for (const auto& b : blocks) first.push_back(processor.process(b));
    // Without this the second pass would start with the gain, the noise estimate and the delayed
    // samples of the first.
    processor.reset();
    for (const auto& b : blocks) second.push_back(processor.process(b));
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        ASSERT_EQ(first[k].samples, second[k].samples) << k;
        ASSERT_EQ(first[k].rms, second[k].rms) << k;
    }
}
