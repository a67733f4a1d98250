/*
 * Turns a block of floats into levelled 16-bit samples by scaling it to [-1, 1], suppressing noise
 * if a suppressor was built, measuring the level, levelling and converting back. The steps share
 * the one buffer work_ and change it in place, so their order matters. Suppressor and normalizer
 * both keep state between blocks, so blocks must come in stream order, with reset() where the
 * signal starts anew.
 */
#include "Services/Recording/MergedAudioProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Services/HelperLog.h"
#include "Services/SampleConversion.h"
#include "Services/Recording/WebRtcNoiseSuppressor.h"

namespace pill {
namespace {

constexpr float kFromInt16Scale = 1.0f / 32768.0f;

float sanitizedInt16Scale(float v) {
    // NaN has to be caught first, because std::clamp would hand it on unchanged.
    if (std::isnan(v)) return 0.0f;
    return std::clamp(v, -32768.0f, 32767.0f);
}

}  // namespace

MergedAudioProcessor::MergedAudioProcessor(NoiseCancellation level)
    : MergedAudioProcessor(level, [] { return WebRtcNoiseSuppressor::create(); }) {}

MergedAudioProcessor::MergedAudioProcessor(NoiseCancellation level, const NoiseSuppressorFactory& factory)
    : level_(level), work_(kBlockSize, 0.0f), normalizer_(LoudnessNormalizer::Config::merged()) {
    if (!level.removesNoise()) return;
    try {
        // An empty factory, a null result and an exception all leave suppressor_ empty, and
        // process() then skips that step.
        suppressor_ = factory ? factory() : nullptr;
        if (!suppressor_) HelperLog::write("audio: Sound Isolation unavailable; loudness only");
    } catch (const std::exception& error) {
        suppressor_.reset();
        HelperLog::write(std::string("audio: Sound Isolation setup failed: ") + error.what() + "; loudness only");
    }
}

MergedAudioProcessor::Block MergedAudioProcessor::process(std::span<const float> samples) {
    if (samples.size() != kBlockSize) {
        std::fprintf(stderr, "MergedAudioProcessor::process: %zu samples, expected %zu\n", samples.size(),
                     kBlockSize);
        std::abort();
    }
    // For example, -32768 becomes -1 and 16384 becomes 0.5.
    for (std::size_t i = 0; i < kBlockSize; ++i) work_[i] = sanitizedInt16Scale(samples[i]) * kFromInt16Scale;

    if (suppressor_) suppressor_->process(work_);

    double sumSquares = 0.0;
    for (float x : work_) sumSquares += static_cast<double>(x) * x;
    // Taken before the normalizer overwrites work_, whose gain would otherwise hide how loud the
    // block really was.
    const auto rms = static_cast<float>(std::sqrt(sumSquares / static_cast<double>(kBlockSize)));

    normalizer_.process(work_);

    Block block{std::vector<int16_t>(kBlockSize), rms};
    for (std::size_t i = 0; i < kBlockSize; ++i) block.samples[i] = unitToInt16(work_[i]);
    return block;
}

void MergedAudioProcessor::reset() {
    if (suppressor_) suppressor_->reset();
    normalizer_.reset();
}

}  // namespace pill
