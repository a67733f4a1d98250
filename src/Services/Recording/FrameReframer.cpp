/*
 * Reserves room for both queues at the largest expected block, then seeds the output queue with
 * the silence that forms the delay.
 */
#include "Services/Recording/FrameReframer.h"

namespace pill {

FrameReframer::FrameReframer(std::size_t maxBlock) {
    input_.reserve(kFrame + maxBlock);
    output_.reserve(kDelay + maxBlock + kFrame);
    reset();
}

void FrameReframer::reset() {
    input_.clear();
    output_.assign(kDelay, 0.0f);
}

}  // namespace pill
