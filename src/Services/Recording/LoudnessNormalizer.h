#pragma once
// Automatic gain control for blocks of float samples in [-1, 1]: a smoothed level estimate of the active
// blocks, a gain that moves towards a target level within limits (falling fast, rising slowly), a linear
// gain ramp across each block and a soft limiter that keeps every sample within [-1, 1].
//
// A value type; no queue or lock of its own: used only from the recorder's queue.
#include <span>

namespace pill {

class LoudnessNormalizer {
public:
    struct Config {
        float targetRms;      // the level the gain aims for
        float maxGain;
        float minGain;
        float activityFloor;  // blocks at or below this RMS move neither the envelope nor the gain

        // The merged processor's leveller: −20 dBFS, +24…−12 dB, active above about −45 dBFS.
        static constexpr Config merged() { return {0.1f, 15.85f, 0.25f, 0.0056f}; }
        // The recorder's microphone leveller: −23 dBFS, +18…−6 dB, active above −55 dBFS.
        static constexpr Config microphone() { return {0.0708f, 7.94f, 0.5f, 0.00178f}; }
        // The recorder's system-audio leveller: −23 dBFS, +12…−12 dB, active above −55 dBFS.
        static constexpr Config systemAudio() { return {0.0708f, 3.98f, 0.25f, 0.00178f}; }
    };

    explicit LoudnessNormalizer(Config config) : config_(config) {}

    // Levels the block in place.
    void process(std::span<float> samples);
    void reset() {
        envelope_ = 0.0f;
        gain_ = 1.0f;
    }

    // The soft limiter on one sample: unchanged up to 0.89 in magnitude, then a tanh knee towards 1.
    static float limit(float v);

    const Config& config() const { return config_; }
    float envelope() const { return envelope_; }
    float gain() const { return gain_; }

private:
    Config config_;
    float envelope_ = 0.0f;  // smoothed RMS of the active blocks; 0 until the first one
    float gain_ = 1.0f;      // the gain at the end of the last block
};

}  // namespace pill
