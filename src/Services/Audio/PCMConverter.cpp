/*
 * Turns interleaved float frames into mono int16 samples in one preallocated buffer. Both public
 * conversions go through convertSamples(), which checks the buffer against the format fixed at
 * construction; convert() only views the same samples as bytes. A call to either therefore
 * overwrites what the other returned.
 */
#include "Services/Audio/PCMConverter.h"

#include <bit>

#include "Services/SampleConversion.h"

namespace pill {

static_assert(std::endian::native == std::endian::little, "the byte view of int16 samples assumes little-endian");

std::unique_ptr<PCMConverter> PCMConverter::create(uint32_t rate, uint32_t channels, bool firstChannelOnly,
                                                   size_t maxFrames) {
    if (rate != outputRate || channels == 0 || channels > maxChannels || maxFrames == 0) return nullptr;
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<PCMConverter>(new PCMConverter(channels, firstChannelOnly, maxFrames));
}

PCMConverter::PCMConverter(uint32_t channels, bool singleChannel, size_t maxFrames)
    : channelCount_(channels), singleChannel_(singleChannel), out_(maxFrames) {}

bool PCMConverter::setChannel(int value) {
    if (!singleChannel_ || value < 0 || value >= static_cast<int>(channelCount_)) return false;
    channel_ = value;
    return true;
}

std::optional<std::span<const int16_t>> PCMConverter::convertSamples(const AudioBufferView& buffer) {
    // The check against out_.size() keeps the loops below inside the buffer. A refusal comes
    // before any write, so the previous result is still intact.
    if (!buffer.samples || buffer.frames == 0 || buffer.frames > out_.size() || buffer.rate != outputRate ||
        buffer.channels != channelCount_) {
        return std::nullopt;
    }
    const size_t stride = channelCount_;
    if (singleChannel_ || channelCount_ == 1) {
        // With 4 channels and channel 2 selected, this reads samples 2, 6, 10 and so on.
        const float* in = buffer.samples + (singleChannel_ ? channel_ : 0);
        for (size_t i = 0; i < buffer.frames; ++i) out_[i] = unitToInt16(in[i * stride]);
    } else {
        // The downmix is an average, so it stays within the range of its inputs: 0.5 and -0.25
        // give 0.125.
        const float scale = 1.0f / static_cast<float>(channelCount_);
        for (size_t i = 0; i < buffer.frames; ++i) {
            const float* frame = buffer.samples + i * stride;
            float sum = 0;
            for (size_t c = 0; c < stride; ++c) sum += frame[c];
            out_[i] = unitToInt16(sum * scale);
        }
    }
    return std::span<const int16_t>(out_.data(), buffer.frames);
}

std::optional<std::span<const uint8_t>> PCMConverter::convert(const AudioBufferView& buffer) {
    auto samples = convertSamples(buffer);
    if (!samples) return std::nullopt;
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(samples->data()), samples->size() * 2);
}

}  // namespace pill
