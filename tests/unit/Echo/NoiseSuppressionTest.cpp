// The merged processor's noise suppression on speech under stationary noise: the noise falls, the speech
// keeps its level. Measured on the processor's own block level (after suppression, before levelling).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Services/Recording/MergedAudioProcessor.h"
#include "support/Speech.h"

using namespace pill;

namespace {

constexpr std::size_t kBlock = MergedAudioProcessor::kBlockSize;
// 32000 samples are 31.25 blocks, so speech begins a quarter of the way into block 31.
constexpr std::size_t kLeadIn = 2 * 16000;  // noise alone, for the suppressor to learn it
constexpr float kNoiseRms = 0.01f;          // −40 dBFS white noise

// Speech and noise stay apart so that the energy of each can be measured alone; they are added
// only when a block is fed in.
struct Scene {
    std::vector<float> speech;  // clean speech, in [-1, 1]
    std::vector<float> noise;
    std::size_t blocks;
};

const Scene& scene() {
    // Built once and shared by every measurement, so all levels are compared on the same samples.
    static const Scene s = [] {
        Scene out;
        std::vector<float> voice = test::spokenSpeechUnit(
            "Let us start with the budget. The travel costs went down, but the software licences went up, so "
            "overall we are about where we planned to be.",
            {"en-us", 50, 170});
        // About −20 dBFS while speaking, 20 dB above the noise.
        float peak = 0.0f;
        for (float v : voice) peak = std::max(peak, std::fabs(v));
        for (float& v : voice) v *= 0.5f / peak;
        const std::size_t length = kLeadIn + voice.size();
        // Whole blocks only, since the processor takes no other length; the rest of the voice is
        // dropped.
        out.blocks = length / kBlock;
        out.speech.assign(out.blocks * kBlock, 0.0f);
        for (std::size_t i = kLeadIn; i < out.speech.size(); ++i) out.speech[i] = voice[i - kLeadIn];
        // A fixed seed makes the measured decibels repeatable.
        std::mt19937 random(1234);
        std::normal_distribution<float> gaussian(0.0f, kNoiseRms);
        out.noise.resize(out.speech.size());
        for (float& v : out.noise) v = gaussian(random);
        return out;
    }();
    return s;
}

// Samples outside the signal count as silence. The start can be negative: with a delay of 160,
// output block 0 begins at input sample −160.
double energy(const std::vector<float>& x, std::ptrdiff_t from, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::ptrdiff_t at = from + static_cast<std::ptrdiff_t>(i);
        if (at >= 0 && static_cast<std::size_t>(at) < x.size()) sum += static_cast<double>(x[at]) * x[at];
    }
    return sum;
}

struct Measured {
    double noiseChangeDb;   // in the last second of the lead-in
    double speechChangeDb;  // over the blocks where speech is 20 dB above the noise
};

// Runs the whole scene first, then compares each output block's energy with that of the input span
// it came from, and sums noise blocks and speech blocks separately.
Measured measure(NoiseCancellation level, bool& suppressing) {
    const Scene& s = scene();
    MergedAudioProcessor processor(level);
    suppressing = processor.noiseSuppression();
    std::vector<double> blockEnergy(s.blocks);
    std::vector<float> block(kBlock);
    for (std::size_t k = 0; k < s.blocks; ++k) {
        for (std::size_t i = 0; i < kBlock; ++i) block[i] = (s.speech[k * kBlock + i] + s.noise[k * kBlock + i]) * 32768.0f;
        const float rms = processor.process(block).rms;
        // RMS² × 1024 turns the mean back into a sum, the same quantity energy() returns.
        blockEnergy[k] = static_cast<double>(rms) * rms * kBlock;
    }
    // Output block k holds input samples from k × 1024 − delay on.
    const std::ptrdiff_t delay = suppressing ? 160 : 0;
    double noiseIn = 0, noiseOut = 0, speechIn = 0, speechOut = 0;
    for (std::size_t k = 0; k < s.blocks; ++k) {
        const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(k * kBlock) - delay;
        const double clean = energy(s.speech, from, kBlock);
        const double noise = energy(s.noise, from, kBlock);
        // Blocks 16 to 30 qualify. The first second is left out because the suppressor is still
        // learning the noise, and block 31 because speech starts in it.
        if (k * kBlock >= kLeadIn / 2 && (k + 1) * kBlock <= kLeadIn) {
            noiseIn += noise;
            noiseOut += blockEnergy[k];
        } else if (clean > 100.0 * noise) {
            speechIn += clean;
            speechOut += blockEnergy[k];
        }
    }
    return {10.0 * std::log10(noiseOut / noiseIn), 10.0 * std::log10(speechOut / speechIn)};
}

}  // namespace

TEST(NoiseSuppression, StationaryNoiseFallsAndSpeechKeepsItsLevel) {
    for (NoiseCancellation level : {NoiseCancellation::mediumNoiseCancellation, NoiseCancellation::aggressiveNoiseCancellation}) {
        SCOPED_TRACE(std::string(level.rawValue()));
        bool suppressing = false;
        const Measured m = measure(level, suppressing);
        std::printf("[ measured ] %s: noise %+.1f dB, speech %+.1f dB\n", std::string(level.rawValue()).c_str(),
                    m.noiseChangeDb, m.speechChangeDb);
        // Without a suppressor the figures would describe levelling alone, so the test stops here.
        ASSERT_TRUE(suppressing);
        EXPECT_LE(m.noiseChangeDb, -15.0);
        EXPECT_LE(std::fabs(m.speechChangeDb), 3.0);
    }
}

TEST(NoiseSuppression, OffLeavesTheNoise) {
    // Starts as true so that the check below fails unless measure() really writes the flag.
    bool suppressing = true;
    const Measured m = measure(NoiseCancellation::noNoiseCancellation, suppressing);
    EXPECT_FALSE(suppressing);
    EXPECT_NEAR(m.noiseChangeDb, 0.0, 0.01);
    // Wider than the noise tolerance because the output still holds the noise, while the input
    // side counts only clean speech.
    EXPECT_NEAR(m.speechChangeDb, 0.0, 0.1);
}
