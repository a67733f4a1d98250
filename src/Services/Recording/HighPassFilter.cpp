/*
 * Runs each sample through two recursive sections in series, where each section carries its last
 * two inputs and outputs forward. Both block methods go through processSample, so splitting a
 * signal into different blocks does not change the result as long as the samples arrive in order.
 */
#include "Services/Recording/HighPassFilter.h"

#include <cmath>

namespace pill {

// High-pass section of the audio-EQ cookbook (R. Bristow-Johnson), fixed at 16 kHz.
HighPassFilter::Biquad::Biquad(float cutoffHz, float q) {
    const float w0 = 6.283185f * cutoffHz / sampleRateHz;
    const float c = std::cos(w0);
    const float s = std::sin(w0);
    const float alpha = s / (2.0f * q);
    const float norm = 1.0f + alpha;
    b0 = 0.5f * (1.0f + c) / norm;
    b1 = -(1.0f + c) / norm;
    b2 = 0.5f * (1.0f + c) / norm;
    a1 = -2.0f * c / norm;
    a2 = (1.0f - alpha) / norm;
}

// Direct form I, summed in this order.
float HighPassFilter::Biquad::process(float x) {
    float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    // y feeds back through a1 and a2, so one NaN kept in y1 would spoil every later output. x is
    // zeroed as well because it is stored as x1 just below.
    if (!std::isfinite(y)) {
        clearState();
        x = 0.0f;
        y = 0.0f;
    }
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

HighPassFilter::HighPassFilter(float cutoffHz)
    : cutoffHz_(cutoffHz), first_(cutoffHz, firstQ), second_(cutoffHz, secondQ) {}

float HighPassFilter::processSample(float x) {
    if (!std::isfinite(x)) x = 0.0f;
    return second_.process(first_.process(x));
}

void HighPassFilter::processInPlace(std::span<float> samples) {
    for (float& s : samples) s = processSample(s);
}

std::vector<float> HighPassFilter::process(std::span<const float> samples) {
    std::vector<float> out(samples.begin(), samples.end());
    processInPlace(out);
    return out;
}

void HighPassFilter::reset() { *this = HighPassFilter(cutoffHz_); }

}  // namespace pill
