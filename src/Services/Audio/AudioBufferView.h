#pragma once
// A view of one capture buffer: interleaved 32-bit float samples in [-1, 1], `frames` frames of
// `channels` samples each, at `rate` frames per second. Owns nothing.
#include <cstddef>
#include <cstdint>

namespace pill {

struct AudioBufferView {
    const float* samples = nullptr;
    size_t frames = 0;
    uint32_t channels = 0;
    uint32_t rate = 0;
};

}  // namespace pill
