#pragma once
// A stand-in for the WebRTC processor: records every frame it is given, scales capture frames by a
// fixed factor (so processed and unprocessed frames differ), hands them back as late as it is told (as
// AEC3 does, 128 samples) and fails on the frames it is told to.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "Services/NuboAec/AecEngine.h"

namespace pill::test {

struct FakeAecLog {
    std::vector<float> render;   // every render frame, in order
    std::vector<float> capture;  // every capture frame as given, in order
    std::size_t renderCalls = 0;
    std::size_t captureCalls = 0;
    std::set<std::size_t> failRender;   // 0-based call numbers (over all engines built from one log)
    std::set<std::size_t> failCapture;
    float captureGain = 1.0f;
    std::size_t latency = 0;  // samples, for the engines built after it is set
    nubo_aec_stats stats{-1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::quiet_NaN()};
    int enginesBuilt = 0;
};

class FakeAecEngine final : public AecEngine {
public:
    explicit FakeAecEngine(FakeAecLog& log) : log_(log), held_(log.latency, 0.0f) { ++log_.enginesBuilt; }

    int analyzeRender(const float* frame) override {
        log_.render.insert(log_.render.end(), frame, frame + kFrameSamples);
        return log_.failRender.count(log_.renderCalls++) ? -9 : 0;
    }
    int processCapture(float* frame) override {
        log_.capture.insert(log_.capture.end(), frame, frame + kFrameSamples);
        for (std::size_t i = 0; i < kFrameSamples; ++i) frame[i] *= log_.captureGain;
        if (!held_.empty()) {
            held_.insert(held_.end(), frame, frame + kFrameSamples);
            std::copy_n(held_.begin(), kFrameSamples, frame);
            held_.erase(held_.begin(), held_.begin() + kFrameSamples);
        }
        return log_.failCapture.count(log_.captureCalls++) ? -11 : 0;
    }
    nubo_aec_stats stats() const override { return log_.stats; }
    std::size_t latencySamples() const override { return latency_; }

private:
    FakeAecLog& log_;
    std::size_t latency_ = log_.latency;
    std::vector<float> held_;  // the newest `latency_` samples given, not handed back yet
};

inline auto fakeFactory(FakeAecLog& log) {
    return [&log]() -> std::unique_ptr<AecEngine> { return std::make_unique<FakeAecEngine>(log); };
}

inline auto failingFactory() {
    return []() -> std::unique_ptr<AecEngine> { return nullptr; };
}

// Reference sample k as a unique, exactly representable, non-zero value.
inline float referenceValue(long k) { return static_cast<float>(k + 1) / 1048576.0f; }

inline std::vector<float> referenceRange(long from, long count) {
    std::vector<float> out(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = referenceValue(from + i);
    return out;
}

// Microphone sample k, distinguishable from reference values and from zero.
inline float micValue(long k) { return -static_cast<float>(k + 1) / 1048576.0f; }

inline std::vector<float> micRange(long from, long count) {
    std::vector<float> out(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = micValue(from + i);
    return out;
}

// The sample number a value of referenceValue() or micValue() stands for; -1 for silence.
inline long referenceIndex(float v) { return v == 0.0f ? -1 : std::lround(v * 1048576.0f) - 1; }
inline long micIndex(float v) { return v == 0.0f ? -1 : std::lround(-v * 1048576.0f) - 1; }

}  // namespace pill::test
