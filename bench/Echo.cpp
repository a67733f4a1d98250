// The cost of echo cancellation, of the microphone's voice processing and of the merged processor, per
// 10 ms AEC3 frame, per 100 ms capture burst and per 1024-sample block. "x_realtime" is seconds of audio processed per second of work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "Services/Audio/VoiceProcessor.h"
#include "Services/Recording/EchoCanceller.h"
#include "Services/Recording/MergedAudioProcessor.h"
#include "Services/NuboAec/nubo_aec.h"

using namespace pill;

namespace {

// Turns sample counts into seconds of audio in setRealTime(); the signals below are generated at
// the same 16,000 samples a second.
constexpr double kRate = 16000.0;

// A few seconds of noisy, voice-like signal (a wobbling tone in noise) and its echo.
struct Signals {
    std::vector<float> far, mic;
    // The generator's seed is fixed, so each run measures the same 128,000 samples (8 s) and
    // results can be compared.
    Signals() {
        constexpr std::size_t kLength = 16000 * 8;
        std::mt19937 random(3);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        far.resize(kLength);
        mic.resize(kLength);
        for (std::size_t i = 0; i < kLength; ++i) {
            const float t = static_cast<float>(i) / 16000.0f;
            // The tone's amplitude swings between 0.06 and 0.3 (0.3 times 0.2 to 1.0), so the
            // level keeps changing.
            far[i] = 0.3f * std::sin(2.0f * 3.14159265f * (200.0f + 80.0f * std::sin(3.0f * t)) * t) *
                         (0.6f + 0.4f * std::sin(5.0f * t)) + noise(random);
            // The echo is the far signal at half strength, 640 samples (40 ms) late; before that
            // the microphone holds noise alone.
            mic[i] = (i >= 640 ? 0.5f * far[i - 640] : 0.0f) + noise(random);
        }
    }
};

const Signals& signals() {
    // Built at the first call, which the benchmarks make before their loops, so generating the
    // signals stays out of the timings.
    static const Signals s;
    return s;
}

void setRealTime(benchmark::State& state, double samplesPerIteration) {
    // Audio seconds divided by measured time: 1,000 iterations of 160 samples are 10 s of audio,
    // so 0.1 s of work gives 100.
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * samplesPerIteration / kRate, benchmark::Counter::kIsRate);
}

void BM_Aec3Frame(benchmark::State& state) {
    const Signals& s = signals();
    nubo_aec_handle* handle = nubo_aec_create();
    float render[160], capture[160];
    std::size_t at = 0;
    for (auto _ : state) {
        std::copy_n(s.far.begin() + at, 160, render);
        std::copy_n(s.mic.begin() + at, 160, capture);
        benchmark::DoNotOptimize(nubo_aec_analyze_render(handle, render));
        benchmark::DoNotOptimize(nubo_aec_process_capture(handle, capture));
        // One index serves both signals, which keeps the echo's delay. The last frame starts at
        // 127,840; from there at + 320 exceeds 128,000, so the next copy begins at 0 instead of
        // running past the end.
        at = (at + 160 + 160 > s.far.size()) ? 0 : at + 160;
    }
    nubo_aec_destroy(handle);
    setRealTime(state, 160);
}
BENCHMARK(BM_Aec3Frame);

void BM_EchoCancellerBlock(benchmark::State& state) {
    const Signals& s = signals();
    EchoCanceller ec;
    std::size_t at = 0;
    for (auto _ : state) {
        // The reference goes in first, so a block's far-end audio has been handed over before its
        // microphone samples are processed.
        ec.addReference(std::span<const float>(s.far).subspan(at, 1024));
        benchmark::DoNotOptimize(ec.process(std::span<const float>(s.mic).subspan(at, 1024)));
        at = (at + 2048 > s.far.size()) ? 0 : at + 1024;
    }
    setRealTime(state, 1024);
}
BENCHMARK(BM_EchoCancellerBlock);

// Voice processing (AEC3 with automatic gain control) as a capture burst of 100 ms of each stream reaches it.
void BM_VoiceProcessorBurst(benchmark::State& state) {
    const Signals& s = signals();
    auto processor = VoiceProcessor::create(nullptr);
    if (!processor) {
        state.SkipWithError("the audio-processing module could not be created");
        return;
    }
    constexpr std::size_t kBurst = 1600;
    std::vector<int16_t> mic(kBurst), out(kBurst);
    std::size_t at = 0;
    for (auto _ : state) {
        processor->addReference(s.far.data() + at, kBurst);
        // This conversion is timed too. The echo peaks near 0.15, far inside the 16-bit range, so
        // the cast needs no clamping.
        for (std::size_t i = 0; i < kBurst; ++i) mic[i] = static_cast<int16_t>(s.mic[at + i] * 32767.0f);
        benchmark::DoNotOptimize(processor->process(mic, out));
        at = (at + 2 * kBurst > s.far.size()) ? 0 : at + kBurst;
    }
    setRealTime(state, kBurst);
}
BENCHMARK(BM_VoiceProcessorBurst);

void mergedBlock(benchmark::State& state, NoiseCancellation level) {
    const Signals& s = signals();
    MergedAudioProcessor processor(level);
    std::vector<float> block(1024);
    std::size_t at = 0;
    for (auto _ : state) {
        // The samples stay floats but are scaled to the 16-bit range, into a copy because the
        // shared signals are const.
        for (std::size_t i = 0; i < 1024; ++i) block[i] = s.mic[at + i] * 32768.0f;
        benchmark::DoNotOptimize(processor.process(block));
        at = (at + 2048 > s.mic.size()) ? 0 : at + 1024;
    }
    setRealTime(state, 1024);
}

void BM_MergedProcessorBlock_LevelOnly(benchmark::State& state) {
    mergedBlock(state, NoiseCancellation::noNoiseCancellation);
}
BENCHMARK(BM_MergedProcessorBlock_LevelOnly);

// Differs from the run above in the level alone, so the gap between the two is what this level
// adds.
void BM_MergedProcessorBlock_NoiseSuppression(benchmark::State& state) {
    mergedBlock(state, NoiseCancellation::mediumNoiseCancellation);
}
BENCHMARK(BM_MergedProcessorBlock_NoiseSuppression);

}  // namespace
