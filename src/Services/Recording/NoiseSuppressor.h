#pragma once
// The noise suppressor of the merged processor, behind an interface of our own so that the processor
// does not depend on how it is built (and tests can stand in one that fails).
//
// Not thread-safe: used from the recorder's queue only.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace pill {

class NoiseSuppressor {
public:
    virtual ~NoiseSuppressor() = default;
    // Cleans one block of floats in [-1, 1] in place. The result is the cleaned input delayed by
    // delaySamples(); a frame the suppressor cannot process passes unprocessed, with the same delay.
    virtual void process(std::span<float> block) = 0;
    // Clears the suppressor's state (its noise estimate and the carried samples).
    virtual void reset() = 0;
    virtual std::size_t delaySamples() const = 0;
};

// Builds a suppressor: null when there is none to be had; throws (with the reason as its text) when
// building one failed.
using NoiseSuppressorFactory = std::function<std::unique_ptr<NoiseSuppressor>()>;

}  // namespace pill
