#pragma once
// Runs a 10 ms frame processor (160 samples) over blocks of any length, in place.
//
// Input samples collect until a frame is complete; processed frames queue behind a prefill of one frame
// of silence, and each block takes back as many samples as it brought. The output is therefore the
// processed input delayed by exactly kDelay samples (10 ms), whatever the block lengths: a remainder
// never exceeds 159 samples, so the queue always holds enough. `reset()` drops the carried remainder and
// the queued output and restores the prefill.
//
// Not thread-safe: used from its owner's queue only. Blocks up to the length given at construction are
// processed without allocating.
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "Services/Recording/DropFront.h"

namespace pill {

class FrameReframer {
public:
    static constexpr std::size_t kFrame = 160;
    static constexpr std::size_t kDelay = kFrame;

    explicit FrameReframer(std::size_t maxBlock = 1024);

    // Calls frameFn(std::span<float, kFrame>) on every frame completed by this block, which it may change
    // in place, then replaces the block with the output that is due.
    template <typename FrameFn>
    void process(std::span<float> block, FrameFn&& frameFn);

    void reset();
    std::size_t delaySamples() const { return kDelay; }
    // Input samples carried over to the next block (always fewer than one frame).
    std::size_t carried() const { return input_.size(); }

private:
    std::vector<float> input_;
    std::vector<float> output_;
};

template <typename FrameFn>
void FrameReframer::process(std::span<float> block, FrameFn&& frameFn) {
    input_.insert(input_.end(), block.begin(), block.end());
    const std::size_t frames = input_.size() / kFrame;
    for (std::size_t f = 0; f < frames; ++f) {
        std::span<float, kFrame> frame(input_.data() + f * kFrame, kFrame);
        frameFn(frame);
        output_.insert(output_.end(), frame.begin(), frame.end());
    }
    dropFront(input_, frames * kFrame);

    std::copy_n(output_.begin(), block.size(), block.begin());
    dropFront(output_, block.size());
}

}  // namespace pill
