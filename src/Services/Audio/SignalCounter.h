#pragma once
// The microphone's buffer counters as the probe reads them: buffers delivered, buffers converted, and
// whether a converted buffer carried a non-zero sample.
//
// A delivered buffer and its signal are counted together, in one atomic word, so that a reader never
// sees the count of a buffer without its signal: "eight buffers without signal" must not be read while
// the eighth is still being looked at.
//
// One writer (the capture thread: lock-free, no allocation); readers on any thread.
#include <atomic>
#include <cstdint>
#include <span>

namespace pill {

class SignalCounter {
public:
    struct Snapshot {
        uint64_t buffers = 0;
        bool signal = false;
    };

    // One delivered buffer; `converted` is empty when it could not be converted.
    void count(bool wasConverted, std::span<const int16_t> converted);
    Snapshot snapshot() const;
    uint64_t buffers() const { return snapshot().buffers; }
    uint64_t converted() const { return converted_.load(std::memory_order_relaxed); }

private:
    // buffers << 1 | signal
    std::atomic<uint64_t> word_{0};
    std::atomic<uint64_t> converted_{0};
};

}  // namespace pill
