/*
 * Processes a block in two passes: the first measures its RMS, the second applies the gain and the
 * limiter to each sample. Between them the RMS feeds a smoothed envelope, the envelope sets a
 * desired gain, and the gain moves part of the way there. Envelope and gain carry over from block
 * to block, so blocks must arrive in stream order.
 */
#include "Services/Recording/LoudnessNormalizer.h"

#include <algorithm>
#include <cmath>

namespace pill {
namespace {
constexpr float kLimiterThreshold = 0.89f;
// Computed in single precision (0.110000014), so that the limit approaches exactly 1.
constexpr float kLimiterKnee = 1.0f - kLimiterThreshold;
constexpr float kEnvelopeAttack = 0.5f;
constexpr float kEnvelopeRelease = 0.1f;
constexpr float kGainFall = 0.5f;
constexpr float kGainRise = 0.05f;
}  // namespace

float LoudnessNormalizer::limit(float v) {
    const float magnitude = std::fabs(v);
    // Written as a negated test so that NaN is returned unchanged as well.
    if (!(magnitude > kLimiterThreshold)) return v;
    return std::copysign(kLimiterThreshold + kLimiterKnee * std::tanh((magnitude - kLimiterThreshold) / kLimiterKnee),
                         v);
}

void LoudnessNormalizer::process(std::span<float> samples) {
    const std::size_t n = samples.size();
    if (n == 0) return;

    double sumSquares = 0.0;
    for (float x : samples) sumSquares += static_cast<double>(x) * x;
    float rms = static_cast<float>(std::sqrt(sumSquares / static_cast<double>(n)));

    float desired = gain_;
    float rate = kGainRise;
    if (rms > config_.activityFloor) {
        // The first active block sets the envelope directly; smoothing up from 0 would understate
        // the level and ask for too much gain.
        if (envelope_ != 0.0f) {
            const float coefficient = rms > envelope_ ? kEnvelopeAttack : kEnvelopeRelease;
            rms = envelope_ + (rms - envelope_) * coefficient;
        }
        envelope_ = rms;
        // The upper bound wins should the bounds ever cross.
        desired = std::min(config_.maxGain, std::max(config_.minGain, config_.targetRms / envelope_));
        rate = desired < gain_ ? kGainFall : kGainRise;
    }
    // From a gain of 1, a desired 2 gives 1.05 after one block, while a desired 0.5 gives 0.75.
    const float newGain = gain_ + (desired - gain_) * rate;

    const float change = newGain - gain_;
    const auto length = static_cast<float>(n);
    for (std::size_t k = 0; k < n; ++k) {
        // The ramp begins at the old gain and ends one step short of the new one, which the next
        // block's first sample gets, so the gain does not jump between blocks.
        samples[k] = limit(samples[k] * (gain_ + static_cast<float>(k) * change / length));
    }
    gain_ = newGain;
}

}  // namespace pill
