#pragma once
// Converts capture buffers to the recorder's format: 16 kHz mono signed 16-bit little-endian PCM, taking
// either one selected channel or a downmix of all channels.
//
// The audio server resamples every capture stream to 16 kHz, so the converter accepts 16 kHz input only;
// create() refuses any other format, as the platform converter refuses a conversion it cannot make.
// The output buffer is allocated at construction (for `maxFrames` frames); convert() never allocates and
// returns a view of that buffer that stays valid until the next convert(). One thread at a time (the
// capture's callback thread); `channel` may be set from that thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Services/Audio/AudioBufferView.h"

namespace pill {

class PCMConverter {
public:
    static constexpr uint32_t outputRate = 16000;
    static constexpr uint32_t maxChannels = 32;

    // Nothing when the input format cannot be converted (a rate other than 16 kHz, no channels, more
    // than maxChannels, or no room). With `firstChannelOnly` channel 0 is taken, else all are downmixed.
    static std::unique_ptr<PCMConverter> create(uint32_t rate, uint32_t channels, bool firstChannelOnly,
                                                size_t maxFrames = 16000);

    // Accepted only for a single-channel converter and 0 <= value < channelCount; otherwise refused
    // (false) and the previous channel stays.
    bool setChannel(int value);
    int channel() const { return channel_; }
    uint32_t channelCount() const { return channelCount_; }
    bool singleChannel() const { return singleChannel_; }
    size_t maxFrames() const { return out_.size(); }

    // The converted samples as bytes (2 per sample, little-endian), or nothing when the buffer has another
    // format, no frames, or more frames than maxFrames.
    std::optional<std::span<const uint8_t>> convert(const AudioBufferView& buffer);
    // The same conversion, as samples.
    std::optional<std::span<const int16_t>> convertSamples(const AudioBufferView& buffer);

private:
    PCMConverter(uint32_t channels, bool singleChannel, size_t maxFrames);
    uint32_t channelCount_;
    bool singleChannel_;
    int channel_ = 0;
    std::vector<int16_t> out_;
};

}  // namespace pill
