#pragma once
// Where a capture stream's sample 0 was captured, estimated from when its buffers arrived: in sixteenths
// of a millisecond (one sample at 16 kHz) of the clock the arrival times were read from.
//
// A buffer that arrives at time t holding the stream's samples up to n says that sample 0 was captured
// no later than t − n. A late delivery only makes a buffer look later, so the earliest such bound over the
// last kWindow buffers is the truest. A buffer that puts sample 0 more than kRestartTolerance later than
// that means the stream stalled or lost samples (its count fell behind its clock): the estimate starts
// again from that buffer, instead of holding on to the stream as it was before the gap. A delivery that
// was merely that late heals with the next buffer, which puts sample 0 earlier again.
//
// Two streams stamped by one clock can so be lined up by their capture times rather than by which of
// their buffers happened to arrive first. Not thread-safe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace pill {

class StreamClock {
public:
    static constexpr std::size_t kWindow = 8;
    static constexpr int64_t kRestartTolerance = 8000;  // 500 ms

    // A buffer that arrived at `arrivalMs` and ends with the stream's sample `samplesSoFar` − 1.
    void add(int64_t arrivalMs, int64_t samplesSoFar);
    // None before the first buffer.
    std::optional<int64_t> origin() const;
    void reset() { count_ = 0; }

private:
    std::array<int64_t, kWindow> recent_{};
    std::size_t count_ = 0;  // buffers added; recent_[count_ % kWindow] is the next to replace
};

}  // namespace pill
