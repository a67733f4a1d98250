#pragma once
// The last cleaning stage before speech gating and chunking: every 1024-sample block of the mixed
// microphone and system signal goes through the noise suppressor (when the setting removes noise), then
// through its own loudness leveller, and comes back as 16-bit samples with the block's level.
//
// The noise suppressor delays the signal by its own constant delay (10 ms for the WebRTC suppressor);
// without it there is no delay. When it cannot be built the processor logs why and levels only.
//
// Not thread-safe: used from the recorder's queue only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Services/Recording/LoudnessNormalizer.h"
#include "Services/Recording/NoiseCancellation.h"
#include "Services/Recording/NoiseSuppressor.h"

namespace pill {

class MergedAudioProcessor {
public:
    static constexpr std::size_t kBlockSize = 1024;

    struct Block {
        std::vector<int16_t> samples;  // kBlockSize samples
        float rms;                     // in [-1, 1] scale, after noise suppression and before levelling
    };

    // With the WebRTC noise suppressor.
    explicit MergedAudioProcessor(NoiseCancellation level);
    MergedAudioProcessor(NoiseCancellation level, const NoiseSuppressorFactory& factory);
    MergedAudioProcessor(const MergedAudioProcessor&) = delete;
    MergedAudioProcessor& operator=(const MergedAudioProcessor&) = delete;

    // Takes exactly kBlockSize floats in the 16-bit range; any other length is a programming error and
    // stops the process. NaN counts as silence and values beyond the range clamp.
    Block process(std::span<const float> samples);
    void reset();

    NoiseCancellation level() const { return level_; }
    // True when the noise suppressor was built and is in use.
    bool noiseSuppression() const { return suppressor_ != nullptr; }

private:
    NoiseCancellation level_;
    std::unique_ptr<NoiseSuppressor> suppressor_;
    std::vector<float> work_;
    LoudnessNormalizer normalizer_;
};

}  // namespace pill
