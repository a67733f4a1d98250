#include "Services/Audio/SignalCounter.h"

#include <algorithm>

namespace pill {

void SignalCounter::count(bool wasConverted, std::span<const int16_t> converted) {
    // The buffer is looked at first; then the count and the signal change in one step.
    uint64_t word = word_.load(std::memory_order_relaxed);
    const bool signal = (word & 1) == 0 && wasConverted &&
                        std::any_of(converted.begin(), converted.end(), [](int16_t s) { return s != 0; });
    if (wasConverted) converted_.fetch_add(1, std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(word, (word + 2) | (signal ? 1 : 0), std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
}

SignalCounter::Snapshot SignalCounter::snapshot() const {
    const uint64_t word = word_.load(std::memory_order_acquire);
    return {word >> 1, (word & 1) != 0};
}

}  // namespace pill
