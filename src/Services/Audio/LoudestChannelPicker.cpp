/*
 * Sums squared samples per channel over the non-silent buffers, then compares the channels' means
 * once and ignores later buffers. The constructor sizes both vectors, and add() works within them.
 */
#include "Services/Audio/LoudestChannelPicker.h"

#include <algorithm>
#include <cmath>

namespace pill {

LoudestChannelPicker::LoudestChannelPicker(uint32_t channels)
    : sumOfSquares_(std::min<size_t>(channels, maxChannels), 0.0), scratch_(sumOfSquares_.size(), 0.0) {}

std::optional<LoudestChannelPicker::Choice> LoudestChannelPicker::add(const AudioBufferView& buffer) {
    if (decided_ || !buffer.samples || buffer.channels == 0) return std::nullopt;
    const size_t considered = std::min<size_t>(sumOfSquares_.size(), buffer.channels);
    bool anyPower = false;
    for (size_t c = 0; c < considered; ++c) {
        double sum = 0;
        for (size_t i = 0; i < buffer.frames; ++i) {
            const double v = buffer.samples[i * buffer.channels + c];
            sum += v * v;
        }
        scratch_[c] = sum;
        anyPower = anyPower || sum > 0;
    }
    // A buffer of exact zeros adds neither to the count of ten nor to frames_, so leading silence
    // does not pull the means down.
    if (!anyPower) return std::nullopt;
    for (size_t c = 0; c < considered; ++c) sumOfSquares_[c] += scratch_[c];
    frames_ += buffer.frames;
    if (++measured_ < buffersToMeasure) return std::nullopt;

    decided_ = true;
    Choice choice;
    choice.channels = sumOfSquares_.size();
    const double divisor = frames_ < 2 ? 1.0 : static_cast<double>(frames_);
    float best = 0;
    for (size_t c = 0; c < sumOfSquares_.size(); ++c) {
        // The floor keeps log10 away from zero: a silent channel reads -180 dB, a mean square of
        // 0.01 reads -20 dB.
        const float level = static_cast<float>(10.0 * std::log10(std::max(1e-18, sumOfSquares_[c] / divisor)));
        choice.rmsDb[c] = level;
        // Levels usually lie below the initial 0, so channel 0 has to set the first best.
        if (c == 0 || level > best) {  // a later channel must be strictly louder
            best = level;
            choice.channel = static_cast<int>(c);
        }
    }
    return choice;
}

}  // namespace pill
