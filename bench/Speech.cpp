// Cost of one 1024-sample frame (64 ms at 16 kHz) through the speech stages the recorder runs on every
// frame: the voice-activity model, the two high-pass filters and the noise floor, alone and together.
// The "xRealTime" counter is 64 ms of audio divided by the time one frame took.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <vector>

#include "Services/Recording/HighPassFilter.h"
#include "Services/Recording/MicNoiseFloor.h"
#include "Services/Recording/SileroVad.h"
#include "Services/SampleConversion.h"
#include "support/Speech.h"

using namespace pill;

namespace {

constexpr std::size_t frameSize = 1024;
constexpr double frameSeconds = double(frameSize) / 16000.0;

// The spoken test sentence as whole frames, 16-bit scale and unit scale.
struct SpeechFrames {
    std::vector<std::vector<float>> sixteenBit;
    std::vector<std::vector<float>> unit;
};

const SpeechFrames& speechFrames() {
    static const SpeechFrames frames = [] {
        SpeechFrames f;
        const std::vector<int16_t>& s = test::spokenSpeech();
        for (std::size_t at = 0; at + frameSize <= s.size(); at += frameSize) {
            std::vector<float> big(frameSize), unit(frameSize);
            for (std::size_t i = 0; i < frameSize; ++i) {
                big[i] = s[at + i];
                unit[i] = int16ToUnit(s[at + i]);
            }
            f.sixteenBit.push_back(std::move(big));
            f.unit.push_back(std::move(unit));
        }
        return f;
    }();
    return frames;
}

// Audio seconds processed per second of wall time, measured around the benchmark loop.
class RealTimeMeter {
public:
    explicit RealTimeMeter(benchmark::State& state) : state_(state), start_(std::chrono::steady_clock::now()) {}
    ~RealTimeMeter() {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        if (elapsed > 0) state_.counters["xRealTime"] = double(state_.iterations()) * frameSeconds / elapsed;
    }

private:
    benchmark::State& state_;
    std::chrono::steady_clock::time_point start_;
};

float rmsOf(std::span<const float> v) {
    float sum = 0;
    for (float x : v) sum += x * x;
    return std::sqrt(sum / float(v.size()));
}

// The recorder's two filters, each on its own copy of a 16-bit-scale frame: the hum filter into `a`,
// the band filter into `b`.
void filterBoth(const std::vector<float>& frame, HighPassFilter& hum, HighPassFilter& band, std::vector<float>& a,
                std::vector<float>& b) {
    std::copy(frame.begin(), frame.end(), a.begin());
    b = a;
    hum.processInPlace(a);
    band.processInPlace(b);
}

void BM_VadFrame(benchmark::State& state) {
    const SpeechFrames& frames = speechFrames();
    SileroVad vad(PILL_RESOURCE_DIR);
    std::size_t i = 0;
    RealTimeMeter meter(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vad.process(frames.unit[i]));
        i = (i + 1) % frames.unit.size();
    }
}
BENCHMARK(BM_VadFrame)->Unit(benchmark::kMicrosecond);

void BM_HighPassFiltersFrame(benchmark::State& state) {
    const SpeechFrames& frames = speechFrames();
    HighPassFilter hum(120), band(300);
    std::vector<float> a(frameSize), b(frameSize);
    std::size_t i = 0;
    RealTimeMeter meter(state);
    for (auto _ : state) {
        filterBoth(frames.sixteenBit[i], hum, band, a, b);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
        i = (i + 1) % frames.sixteenBit.size();
    }
}
BENCHMARK(BM_HighPassFiltersFrame)->Unit(benchmark::kMicrosecond);

void BM_NoiseFloorFrame(benchmark::State& state) {
    const SpeechFrames& frames = speechFrames();
    MicNoiseFloor floor;
    std::size_t i = 0;
    RealTimeMeter meter(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(floor.threshold(-70.0f, -35.0f));
        floor.update(rmsOf(frames.unit[i]));
        i = (i + 1) % frames.unit.size();
    }
}
BENCHMARK(BM_NoiseFloorFrame)->Unit(benchmark::kMicrosecond);

// What the recorder does per frame with these stages: both filters on the 16-bit-scale microphone
// frame, the threshold and the floor update, and the model on the unit-scale frame.
void BM_AllThreePerFrame(benchmark::State& state) {
    const SpeechFrames& frames = speechFrames();
    SileroVad vad(PILL_RESOURCE_DIR);
    HighPassFilter hum(120), band(300);
    MicNoiseFloor floor;
    std::vector<float> a(frameSize), b(frameSize), unit(frameSize);
    std::size_t i = 0;
    RealTimeMeter meter(state);
    for (auto _ : state) {
        filterBoth(frames.sixteenBit[i], hum, band, a, b);
        benchmark::DoNotOptimize(floor.threshold(-70.0f, -35.0f));
        for (std::size_t k = 0; k < frameSize; ++k) unit[k] = a[k] / 32768.0f;
        floor.update(rmsOf(unit));
        benchmark::DoNotOptimize(vad.process(unit));
        i = (i + 1) % frames.unit.size();
    }
}
BENCHMARK(BM_AllThreePerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
