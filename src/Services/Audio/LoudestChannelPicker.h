#pragma once
// Chooses, once, the channel of a raw multi-channel microphone with the highest mean power over its first
// ten non-silent buffers (a stereo interface often carries the voice on one channel only).
//
// No allocation after construction; one thread at a time (the capture's callback thread).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Services/Audio/AudioBufferView.h"

namespace pill {

class LoudestChannelPicker {
public:
    static constexpr int buffersToMeasure = 10;

    static constexpr size_t maxChannels = 32;

    // Fixed-size so that deciding allocates nothing on the capture thread.
    struct Choice {
        int channel = 0;
        size_t channels = 0;
        std::array<float, maxChannels> rmsDb{};  // each channel's mean power in dB, first `channels` used
    };

    explicit LoudestChannelPicker(uint32_t channels);

    // The choice exactly once, at the tenth non-silent buffer; otherwise nothing. At most maxChannels
    // channels are measured.
    std::optional<Choice> add(const AudioBufferView& buffer);
    bool decided() const { return decided_; }

private:
    std::vector<double> sumOfSquares_;
    std::vector<double> scratch_;
    uint64_t frames_ = 0;
    int measured_ = 0;
    bool decided_ = false;
};

}  // namespace pill
