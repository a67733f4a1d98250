#pragma once
// The microphone's voice processing, built in-process: the echo of what the computer plays (its default
// output's monitor, the reference) is removed from the microphone by the WebRTC audio-processing module
// (AEC3) and automatic gain control levels it.
//
// The two streams arrive independently, in bursts of their own. AEC3 wants one reference frame beside each
// microphone frame, so the reference is queued and paired 1:1 with the microphone frames. Where the
// pairing is seated decides how long before its echo the far end reaches the canceller. When the bursts
// carry their arrival times, each stream's capture clock is estimated from them (StreamClock) and the
// pairing is seated so that beside each microphone sample the canceller gets the reference captured
// `ReferenceLead::kTarget` (100 ms) after it: AEC3 then has to find the lead plus the acoustic delay,
// however the two streams' bursts fall against each other (zeros beside the microphone frames captured
// before the reference stream began). Without arrival times, or when the clocks disagree with what has
// arrived (a stream lost samples and its last bursts do not show it yet), pairing starts from a cushion of
// queued reference that absorbs the streams' burst patterns (zeros while the cushion first fills), and the
// lead is left to how the bursts happened to fall.
//
// Once paired, a microphone frame and its reference stay together: reference that comes too late for its
// frame is replaced by zeros and dropped on arrival, instead of shifting every later frame against its echo
// (a busy machine holds either stream up now and then). Reference that runs ahead of the microphone simply
// queues: on a busy machine the server may hand over several hundred milliseconds of one stream before the
// other, and the pairing by sample count stays right through it. It is seated afresh when the clocks say the
// reference beside the microphone is no longer captured within `ReferenceLead`'s bounds after it (a stream
// lost samples or stalled, or one device's clock drifted against the other's; the microphone frames still
// held back when a pause of the microphone shows are paired a pause away), and, without arrival times, when
// the reference is gone for longer than the hold and `burstAllowanceSamples` or queued beyond the hold, the
// cushion and that allowance. The microphone is held back by a fixed delay line of `holdSamples` so that the
// reference of a sound reaches the canceller before the sound's echo in the microphone, even when the
// microphone's burst arrives first; AEC3 finds the remaining delay itself. Output has exactly as many samples
// as input, delayed by `holdSamples`, one frame and the engine's own latency (AEC3 hands each frame back 128
// samples late).
//
// All buffers are allocated at construction; addReference and process never allocate. Not thread-safe:
// both are called from one thread (the audio server connection's thread, where both streams deliver).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Services/Audio/StreamClock.h"
#include "Services/NuboAec/AecEngine.h"

namespace pill {

class VoiceProcessor {
public:
    static constexpr size_t frameSamples = AecEngine::kFrameSamples;
    // Both streams come in bursts of one capture fragment (200 ms). Seated by arrival times, the reference
    // captured the lead (ReferenceLead, 100 ms) after a microphone sample has to have arrived by the time
    // the hold lets that sample go: it was captured at most a lead and a burst after the newest microphone
    // sample, so a hold of 500 ms leaves 200 ms for the reference to come late (more, when the bursts fall
    // kindly) before its frames get zeros. The hold is also how much later the output comes. A burst that
    // comes late moves neither clock (StreamClock): they follow a stream that lost time against the other.
    static constexpr size_t defaultHoldSamples = 8000;  // 500 ms at 16 kHz
    // Without arrival times pairing starts once a cushion of 240 ms of reference is queued. The reference
    // beside a microphone sample was then captured the hold less the queued reference after it, give or
    // take how far apart the two streams' newest samples were captured: never before it as long as both
    // streams come in bursts of at most (hold − cushion) / 2, 130 ms.
    static constexpr size_t defaultCushionSamples = 3840;  // 240 ms
    // How far the reference may run ahead of the microphone (beyond the hold and the cushion), or fall
    // behind it (beyond the hold), before the pairing is taken up afresh: 1 s. A loaded machine was seen
    // to hand over the reference up to 440 ms ahead, and to hold it up for 310 ms and then deliver it in
    // one burst; limits of the hold and the cushion alone turned both into a new pairing, and every new
    // pairing lets the echo through until the canceller has found it again.
    static constexpr size_t burstAllowanceSamples = 16000;

    // AEC3 with automatic gain control, or null with `failure` saying why.
    static std::unique_ptr<VoiceProcessor> create(std::string* failure, size_t holdSamples = defaultHoldSamples,
                                                  size_t cushionSamples = defaultCushionSamples,
                                                  size_t maxBlock = 16000);
    // The cushion is rounded down to whole frames (one frame at least).
    VoiceProcessor(std::unique_ptr<AecEngine> engine, size_t holdSamples, size_t cushionSamples, size_t maxBlock);

    // Reference samples (mono, 16 kHz, [-1, 1]) of any count. `arrivalMs`: when the burst that ends with
    // them arrived, in milliseconds of one monotonic clock for both streams; give it for every burst of
    // both streams or for none.
    void addReference(const float* samples, size_t count, std::optional<int64_t> arrivalMs = std::nullopt);
    // Cleans `in` (at most maxBlock samples) into `out` (same size); false (out untouched) when too large.
    // `arrivalMs`: when the burst that ends with them arrived (a burst handed in in several blocks gives it
    // with its last).
    bool process(std::span<const int16_t> in, std::span<int16_t> out,
                 std::optional<int64_t> arrivalMs = std::nullopt);

    // How much later than its input the output comes: the hold, one frame and the engine's latency.
    size_t delaySamples() const { return holdSamples_ + frameSamples + engineLatency_; }

    // Hands out what the hold keeps back, as the next delaySamples() samples of output (`out` must be that
    // long; 0, nothing done, otherwise): the microphone taken in and not yet handed out, cleaned with the
    // reference queued for it (zeros where none came yet), the samples the engine still holds brought out
    // by as much silence. Returns how many of them, at the end of `out`, are microphone samples (the rest is
    // the hold's silence, when fewer came in since the start or the last release); 0 when none came. Then
    // starts over as a new processor whose engine has kept what it learnt: its next output is the hold's
    // silence again, and its pairing is seated afresh from the streams' next bursts. For a stream that
    // stops, or pauses, right here.
    size_t releaseHeld(std::span<int16_t> out);

    uint64_t failedFrames() const { return failedFrames_.load(std::memory_order_relaxed); }
    uint64_t referenceFrames() const { return referenceFrames_.load(std::memory_order_relaxed); }
    // Reference samples dropped because they queued up beyond the hold.
    uint64_t droppedReference() const { return droppedReference_.load(std::memory_order_relaxed); }

private:
    // A fixed-capacity FIFO of floats.
    class Fifo {
    public:
        explicit Fifo(size_t capacity) : data_(capacity) {}
        size_t size() const { return size_; }
        void push(float v) {
            data_[(head_ + size_) % data_.size()] = v;
            ++size_;
        }
        size_t capacity() const { return data_.size(); }
        void clear() { head_ = size_ = 0; }
        float pop() {
            const float v = data_[head_];
            head_ = (head_ + 1) % data_.size();
            --size_;
            return v;
        }

    private:
        std::vector<float> data_;
        size_t head_ = 0;
        size_t size_ = 0;
    };

    // How much queued reference is a backlog to seat afresh from.
    size_t backlogLimit() const { return holdSamples_ + cushion_ + burstAllowanceSamples; }
    // Seats the pairing, if it can be yet, for the microphone frame that starts at sample `frameStart`;
    // `byClock` is seatByClock()'s answer for it.
    void seat(std::optional<int64_t> byClock);
    // The reference sample to pair with microphone sample `frameStart` by the streams' clocks; none without
    // arrival times or when the seat would have to be taken up afresh at once.
    std::optional<int64_t> seatByClock(int64_t frameStart) const;
    void dropReference(size_t count);
    // Pairs and cleans the microphone frame at the front of `pending_` into `ready_`.
    void processFrame();

    std::unique_ptr<AecEngine> engine_;
    size_t engineLatency_;  // of engine_, in samples
    // The silence that brings out what the engine holds at a release: its latency, in whole frames.
    size_t engineFlush_;
    size_t maxBlock_;
    Fifo pending_;  // microphone samples waiting for a full frame (starts with the hold)
    Fifo ready_;    // processed samples waiting to be handed out
    std::vector<float> frame_;
    size_t holdSamples_;
    size_t cushion_;  // reference queued before pairing starts
    bool primed_ = false;
    size_t owed_ = 0;  // reference samples that came too late for their microphone frames
    Fifo reference_;  // reference samples waiting to be paired: the newest ones, up to referenceTotal_
    int64_t micTotal_ = 0;        // microphone samples taken in
    size_t micSinceRelease_ = 0;  // microphone samples taken in since the start or the last release
    int64_t referenceTotal_ = 0;  // reference samples taken in, the dropped ones too
    StreamClock micClock_;
    StreamClock referenceClock_;
    std::vector<float> referenceFrame_;
    std::atomic<uint64_t> failedFrames_{0};
    std::atomic<uint64_t> referenceFrames_{0};
    std::atomic<uint64_t> droppedReference_{0};
};

}  // namespace pill
