#pragma once
// Where a capture stream's sample 0 was captured, estimated from when its buffers arrived: in sixteenths
// of a millisecond (one sample at 16 kHz) of the clock the arrival times were read from.
//
// A buffer that arrives at time t holding the stream's samples up to n says that sample 0 was captured
// no later than t − n. A late delivery only makes a buffer look later, so the earliest such bound over the
// last kWindow buffers is the truest. A buffer that puts sample 0 more than kRestartTolerance later than
// that means the stream stalled or lost samples (its count fell behind its clock): the estimate starts
// again from that buffer, instead of holding on to the stream as it was before the gap. A delivery that
// was merely that late heals with the next buffer, which puts sample 0 earlier again. So a shorter pause is
// told from a late delivery: two buffers in a row later than kLateBy, by about as much as each other (within
// kSameLateness), start the estimate again too.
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
    static constexpr int64_t kLateBy = 800;             // 50 ms
    static constexpr int64_t kSameLateness = 320;       // 20 ms

    // A buffer that arrived at `arrivalMs` and ends with the stream's sample `samplesSoFar` − 1.
    void add(int64_t arrivalMs, int64_t samplesSoFar);
    // None before the first buffer.
    std::optional<int64_t> origin() const;
    void reset() {
        count_ = 0;
        lastLate_ = 0;
    }

private:
    std::array<int64_t, kWindow> recent_{};
    std::size_t count_ = 0;  // buffers added; recent_[count_ % kWindow] is the next to replace
    int64_t lastLate_ = 0;   // how much later than the estimate the last buffer put sample 0
};

// The sample of the stream `to` captured with sample `sample` of the stream `from` (both clocks fed from
// one clock); none until both streams have had a buffer.
std::optional<int64_t> counterpart(const StreamClock& from, int64_t sample, const StreamClock& to);

// Where an echo canceller seated by the stream clocks puts the far end: beside each microphone sample,
// the reference captured kTarget after it, so that the canceller has to find the lead plus the room's
// delay. The lead covers what arrival times cannot tell apart (delivery and device latencies of a few
// milliseconds to tens). Once seated, a pairing whose lead a stream's pause (a capture restarted, or lost
// samples) has moved out of kMinimum–kMaximum is seated afresh: below 20 ms the far end might reach the
// canceller after its echo; above 400 ms AEC3, which searches about 600 ms, has no room left for the
// room's delay.
struct ReferenceLead {
    static constexpr int64_t kTarget = 1600;   // 100 ms
    static constexpr int64_t kMinimum = 320;   // 20 ms
    static constexpr int64_t kMaximum = 6400;  // 400 ms
    static constexpr bool within(int64_t lead) { return lead >= kMinimum && lead <= kMaximum; }
};

}  // namespace pill
