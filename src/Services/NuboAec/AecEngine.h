#pragma once
// One audio processor working on 10 ms frames (160 mono float samples at 16 kHz, in [-1, 1]): the far-end
// (render) frames it analyses and the near-end (capture) frames it cleans in place.
//
// The pipeline stages hold an engine through this interface so that tests can stand in a processor that
// fails. Results are the shim's: 0 is success. Not thread-safe: used from its owner's queue only.
#include <cstddef>

#include "Services/NuboAec/nubo_aec.h"

namespace pill {

class AecEngine {
public:
    static constexpr std::size_t kFrameSamples = 160;

    virtual ~AecEngine() = default;
    virtual int analyzeRender(const float* frame160) = 0;
    virtual int processCapture(float* frame160) = 0;
    // The statistics fetched after the last capture frame, each in its absent form when not reported.
    virtual nubo_aec_stats stats() const = 0;
    // How many samples late the cleaned capture comes back: the first frames open with that much silence,
    // and the last samples given stay inside the engine until more frames push them out.
    virtual std::size_t latencySamples() const = 0;
};

}  // namespace pill
