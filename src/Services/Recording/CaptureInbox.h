#pragma once
// The hand-over of one capture's PCM buffers from its capture thread to the recorder's queue: a
// preallocated single-producer, single-consumer ring of length-prefixed buffers.
//
// Every buffer is stamped with an arrival number from a counter that the recorder shares between its
// inboxes, so that the recorder can take the microphone's and the system audio's buffers in the order
// they arrived however long it lets them gather, and with the time it arrived at (the recorder's clock,
// shared the same way), by which the echo canceller lines the two streams up.
//
// Thread contract: push() is called from one capture thread only and never allocates, locks (reading the
// real clock takes no lock), logs or waits; a buffer that does not fit is dropped and counted. Everything
// else is called from the recorder's queue only. The capacity is fixed at construction, so memory stays
// bounded while the queue is busy.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Clock.h"

namespace pill {

// What the inboxes of one recorder share: the counter of arrival numbers, and the clock that the arrival
// times are read from.
struct CaptureArrivals {
    explicit CaptureArrivals(Clock& clock = Clock::system()) : clock(clock) {}
    std::atomic<uint64_t> count{0};
    Clock& clock;
};

class CaptureInbox {
public:
    // 36 s of 16 kHz mono 16-bit audio (1.1 MB): more than the longest the recorder's queue is ever held
    // while a capture runs. That is a store write that meets a database locked by another user of the file:
    // four tries, each waiting out SQLite's 5 s busy time-out, with three 0.2 s pauses (20.6 s); it may come
    // right after a microphone restart's probe has held the queue (at most twice 4 s + 3 s, 11 s), with the
    // buffers of the probe still waiting. Each buffer's header takes 20 bytes more (0.3% of a 200 ms fragment).
    static constexpr size_t kDefaultCapacityBytes = 36 * 16000 * 2;

    explicit CaptureInbox(std::shared_ptr<CaptureArrivals> arrivals = std::make_shared<CaptureArrivals>(),
                          size_t capacityBytes = kDefaultCapacityBytes);
    CaptureInbox(const CaptureInbox&) = delete;
    CaptureInbox& operator=(const CaptureInbox&) = delete;

    // Capture thread: copies the buffer in with its arrival number and time; false when there is no room
    // (the buffer is dropped).
    bool push(std::span<const uint8_t> pcm);

    // Recorder queue: the arrival number of the oldest buffer waiting, if any.
    std::optional<uint64_t> oldestArrival() const;
    // Recorder queue: hands the oldest buffer and its arrival time to `take`; false when none is waiting.
    using Take = std::function<void(std::span<const uint8_t> pcm, int64_t arrivalMs)>;
    bool takeOldest(const Take& take);

    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Header {
        uint32_t size;
        uint64_t arrival;
        int64_t arrivalMs;
    };
    static constexpr size_t kHeaderBytes = sizeof(uint32_t) + sizeof(uint64_t) + sizeof(int64_t);

    void copyIn(uint64_t at, const uint8_t* bytes, size_t size);
    void copyOut(uint64_t at, uint8_t* bytes, size_t size) const;
    Header readHeader(uint64_t at) const;

    std::shared_ptr<CaptureArrivals> arrivals_;
    std::vector<uint8_t> ring_;
    // Positions grow without wrapping; the ring index is the position modulo the capacity.
    std::atomic<uint64_t> head_{0};  // written by the producer
    std::atomic<uint64_t> tail_{0};  // written by the consumer
    std::atomic<uint64_t> dropped_{0};
    std::vector<uint8_t> scratch_;  // consumer side: one buffer as read out of the ring
};

}  // namespace pill
