#pragma once
// Fourth-order Butterworth high-pass filter for 16 kHz mono audio: two cascaded second-order sections.
//
// The recorder keeps one at 120 Hz (hum below the voice, after echo cancellation) and one at 300 Hz (the
// microphone side signal). Scale-agnostic: the recorder feeds 16-bit-scale floats. The state carries from
// one call to the next; reset() clears it. All arithmetic is single precision.
//
// A non-finite input sample is filtered as silence, and a section whose output overflows to a non-finite
// value starts again from zero state: one bad sample must not turn the rest of a recording into NaN.
//
// Thread contract: a plain value with no lock; used only from its owner's queue (the recorder's).
#include <span>
#include <vector>

namespace pill {

class HighPassFilter {
public:
    static constexpr float sampleRateHz = 16000.0f;
    // Pole Q values of a fourth-order Butterworth filter.
    static constexpr float firstQ = 0.5412f;
    static constexpr float secondQ = 1.3066f;

    explicit HighPassFilter(float cutoffHz);

    // Filters in place.
    void processInPlace(std::span<float> samples);
    // Returns a filtered copy, the same length as the input; an empty input leaves the state alone.
    std::vector<float> process(std::span<const float> samples);
    // Same cut-off, zero state.
    void reset();

    float cutoffHz() const { return cutoffHz_; }

private:
    // One second-order high-pass section, coefficients normalised so that a0 = 1.
    struct Biquad {
        Biquad(float cutoffHz, float q);
        float process(float x);
        void clearState() { x1 = x2 = y1 = y2 = 0.0f; }

        float b0, b1, b2, a1, a2;
        float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
    };

    float processSample(float x);

    float cutoffHz_;
    Biquad first_;
    Biquad second_;
};

}  // namespace pill
