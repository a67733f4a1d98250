#pragma once
// Removes the speakers' echo from the microphone, with the captured system audio as the far end.
//
// The two streams arrive independently, each at its own pace. The canceller keeps the recent reference
// (system-audio) samples in a ring and a read position that follows the microphone: every microphone block
// is paired with as many reference samples, and the paired samples go to AEC3 in 10 ms frames, the
// microphone 8000 samples (500 ms) behind them. AEC3 finds the delay between the far end and its echo
// itself, up to about half a second. The cleaned microphone comes back 8160 samples late and the paired
// reference 2688 samples late: beside each cleaned microphone sample comes the reference captured 58 ms
// before it, since the recorder mixes the two. AEC3 itself hands each frame back 128 samples late: both
// streams are held back that much more, so that the two still line up and a drain brings out what AEC3
// still holds.
//
// Where the read position is seated decides how long before its echo the far end reaches AEC3. When the
// buffers carry their arrival times, each stream's capture clock is estimated from them (the earliest arrival
// for its sample count over the last few buffers: a late delivery only makes a buffer look later) and the
// pairing is seated so that beside each microphone sample AEC3 gets the reference captured
// ReferenceLead::kTarget (100 ms) after it. AEC3 then has to find the lead plus the acoustic delay, whichever
// stream's fragment came first: an echo up to about 480 ms late is removed. Without arrival times the read
// position is seated 6400 samples (400 ms) behind the newest reference sample, which leaves the lead to how
// the streams' fragments happened to fall against each other (100 ms and up to a fragment more), and an echo
// more than about 400 ms late may be missed.
//
// The read lag (how far the read position is behind the newest reference sample) is what the streams'
// arrival pattern may eat before a block would run past the newest reference sample and force a resync,
// and the room above it up to the largest lag (900 ms) what it may eat the other way. A busy machine (a
// call beside a build, a browser, a video) holds either stream up for a few hundred milliseconds and then
// delivers it all at once; a resync would move the far end against its echo and AEC3 would have to find it
// again, letting the echo through meanwhile. Seated by arrival times, the lag is the head start less the
// lead (400 ms), give or take how far apart the two streams' newest samples were captured (up to a
// fragment: 200 ms either way): so the pairing rides out 200 ms of lateness of the reference and 300 ms of
// the microphone; only a stream that stopped or restarted moves it. A resync seats the read position
// afresh in the same way. So does a stream that paused (a capture restarted, or lost samples) and so
// shifted the pairing, by the pause, out of ReferenceLead's bounds, once the clocks show it: paired by
// sample count, every later block would otherwise meet its echo a whole pause early or late.
//
// Until the first reference sample arrives the microphone is paired with zeros; that first sample seats
// the read position. Until it is seated the ring keeps all the reference that came, up to its limit: the
// system audio's first buffers may be held up and come together, more than the largest lag, and what came
// before the seat is still handed back, in the output's opening silence or, when that holds less, before
// the block beside microphone silence.
//
// A reference sample is paired at most once. When no reference has arrived since the last pairing (system
// audio stalled or stopped) the pairing gives zeros, never the last samples again: those would be stored
// as a looping fragment.
//
// Samples are floats in [-1, 1] at 16 kHz mono; NaN becomes 0 and infinities clamp before AEC3 sees them.
// Not thread-safe: every call comes from the recorder's queue.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Services/Audio/StreamClock.h"
#include "Services/NuboAec/AecEngine.h"

namespace pill {

class EchoCanceller {
public:
    struct Output {
        std::vector<float> mic;        // the processed microphone samples
        std::vector<float> reference;  // the reference aligned with them
        // From drainHeld(): how many of the leading samples are the delay lines' opening silence on both
        // sides, beside no microphone sample and no captured reference sample. Beyond them one side may
        // still be opening silence: the reference captured before the microphone's first sample comes out
        // beside the microphone's, and the other way round.
        std::size_t padding = 0;
    };

    struct Stats {
        std::optional<int32_t> delayMs;
        std::optional<double> erleDb;
        std::optional<double> divergent;
    };

    // Builds one canceller instance; null when it cannot be built.
    using EngineFactory = std::function<std::unique_ptr<AecEngine>()>;

    static constexpr std::size_t kFrame = 160;                  // 10 ms
    static constexpr std::size_t kMicHeadStart = 8000;          // 500 ms
    static constexpr std::size_t kOutputPrefill = 160;
    // How many microphone samples the canceller holds back, how late they come out, beside the engine's own
    // latency (heldSamples()).
    static constexpr std::size_t kHeldSamples = kMicHeadStart + kOutputPrefill;
    // Behind the newest reference sample, when seated without arrival times: the lead when both streams
    // are in step.
    static constexpr int64_t kInitialReadLag =
        static_cast<int64_t>(kMicHeadStart) - ReferenceLead::kTarget;  // 400 ms
    // In the output, how long before the cleaned microphone sample beside it its reference was captured:
    // 58 ms, what it was while the head start was 150 ms. A little older than the microphone, since the
    // near end hears the far end a little after the computer hands it over; the near end's answers keep
    // their place after what they answer.
    static constexpr std::size_t kOutputReferenceAge = 928;
    // How late the paired reference comes back, beside the engine's latency. It was paired with the
    // microphone sample captured the head start less the lead (kInitialReadLag) after it, so it is held back
    // that much less than the microphone, and kOutputReferenceAge more.
    static constexpr std::size_t kReferenceOutputPrefill =
        kHeldSamples + kOutputReferenceAge - static_cast<std::size_t>(kInitialReadLag);  // 2688
    static constexpr int64_t kMaxReadLag = 14400;               // 900 ms
    static constexpr int64_t kRingLimit = 32000;                // 2 s
    static constexpr int64_t kRingMargin = 160;

    // With WebRTC's AEC3.
    EchoCanceller();
    explicit EchoCanceller(EngineFactory factory);
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // A fresh canceller instance, empty ring, fresh delay lines; the counters stay.
    void reset();
    // `arrivalMs`: when the buffer that ends with these samples arrived, in milliseconds of one monotonic
    // clock for both streams (the recorder's uptime); give it for every buffer of a stream or for none.
    void addReference(std::span<const float> samples, std::optional<int64_t> arrivalMs = std::nullopt);
    // Returns as many samples in each list as the block holds, and more after a stream's gap moved the
    // pairing forward, or when more reference came before the first seat than the output's opening silence
    // holds: the reference it moved over, first, beside microphone silence.
    Output process(std::span<const float> mic, std::optional<int64_t> arrivalMs = std::nullopt);
    // How much earlier than their arrival a microphone buffer's samples were captured, beyond the buffer's
    // own length: a voice-processed microphone comes out of its processor that much later than it was
    // captured. The clocks take it off before they seat the pairing, and the read lag may grow by it.
    // Kept across resets; 0 at first.
    void setMicrophoneLatencyMs(int64_t ms) { micLatencyMs_ = std::max<int64_t>(0, ms); }
    // Brings out what the delay line still holds: the last heldSamples() microphone samples (fewer real ones
    // if fewer came since the reset), the engine's included, and their reference, by processing as much
    // silence; `padding` says how many of them came neither from the microphone nor from the reference.
    // Running past the newest reference is the point here, so it is not counted as a resync.
    Output drainHeld();
    // Hands back the reference that has come in and that no output has carried yet: first what the output
    // would bring beside the microphone still to come, then what is not paired yet. None of it is paired
    // or carried after this (silence in its place): for a recording that goes on with the system audio
    // alone, from where the output left it, while the microphone is silent, and that must not get that
    // audio again when the microphone comes back.
    std::vector<float> takeUnreturnedReference();
    // How many of the samples the delay line holds are the microphone's own (the rest is its leading
    // silence): heldSamples(), or fewer when fewer came since the reset or the last drain.
    std::size_t heldMicrophoneSamples() const { return std::min(micSinceReset_, heldSamples()); }
    // How many microphone samples the canceller holds back, how late they come out: kHeldSamples and the
    // engine's latency.
    std::size_t heldSamples() const { return kHeldSamples + engineLatency_; }
    // How late the paired reference comes back: kReferenceOutputPrefill, and as much later as the engine
    // hands the microphone back.
    std::size_t referenceOutputPrefill() const { return kReferenceOutputPrefill + engineLatency_; }

    Stats stats() const;
    // "aecDelayMs=… aecErleDb=… aecDivergent=… echoResyncs=… aecFailedFrames=…"
    std::string diagnostics() const;

    bool hasCanceller() const { return aec_ != nullptr; }
    int64_t referenceBase() const { return referenceBase_; }
    int64_t referenceTotal() const { return referenceTotal_; }
    std::optional<int64_t> referenceRead() const { return referenceRead_; }
    std::size_t ringSize() const { return referenceRing_.size(); }
    uint64_t resyncs() const { return resyncs_; }
    uint64_t failedFrames() const { return failedFrames_; }

private:
    // The reference samples paired with the `count` microphone samples from sample `blockStart` on (counted
    // since the reset), into `paired_`; returns where among them the first captured one is, none when they
    // are all silence.
    // A pairing seated afresh further on puts the reference it moved over into `skipped_`.
    std::optional<std::size_t> pairReference(std::size_t count, int64_t blockStart);
    // Where the streams' clocks put the read position for a block starting at microphone sample
    // `blockStart` (counted since the reset); none without arrival times or when the arrived samples
    // contradict them.
    std::optional<int64_t> clockSeat(int64_t blockStart) const;
    // The same, however far that is from the newest reference sample.
    std::optional<int64_t> clockPosition(int64_t blockStart) const;
    // Seats the pairing where none is, at reference sample `position`.
    void seatFirst(int64_t position);
    // Where the read position goes for such a block when the pairing is seated afresh: by the clocks, else
    // by arrival order.
    int64_t seatedReadPosition(int64_t blockStart) const;
    // The work of process() on a block that is never empty, without counting it as captured audio.
    Output processBlock(std::span<const float> mic, int64_t blockStart);
    void cancel(float* micFrame, const float* referenceFrame);
    // The reference samples from `from` up to `to` (counted since the start), all of them in the ring;
    // empty when `to` is not past `from`.
    std::span<const float> ringSamples(int64_t from, int64_t to) const;
    // The microphone's latency in samples, and the read lags that allow for it.
    int64_t micLatencySamples() const { return micLatencyMs_ * 16; }
    int64_t maxReadLag() const { return kMaxReadLag + micLatencySamples(); }
    int64_t initialReadLag() const { return kInitialReadLag + micLatencySamples(); }

    EngineFactory factory_;
    std::unique_ptr<AecEngine> aec_;
    std::size_t engineLatency_ = 0;  // of aec_, in samples
    std::vector<float> referenceRing_;
    int64_t referenceBase_ = 0;
    int64_t referenceTotal_ = 0;
    std::optional<int64_t> referenceRead_;
    // One past the newest reference sample ever handed out; older samples are never paired again.
    int64_t referencePairedEnd_ = 0;
    std::size_t micSinceReset_ = 0;
    // Microphone samples taken in since the reset (without the drain's silence), and both streams' clocks.
    int64_t micTotal_ = 0;
    int64_t micLatencyMs_ = 0;
    StreamClock micClock_;
    StreamClock referenceClock_;
    uint64_t resyncs_ = 0;
    uint64_t failedFrames_ = 0;
    std::vector<float> pendingMic_;
    std::vector<float> pendingReference_;
    std::vector<float> ready_;
    std::vector<float> alignedReference_;
    // Paired samples appended to alignedReference_ since the reset: what it holds beyond them is its
    // opening silence, unless a seat put captured samples there.
    std::size_t alignedSinceReset_ = 0;
    // Where the first captured sample is in the output's reference since the reset, opening silence
    // included; what comes before it is silence, paired before the reference began or with what was
    // handed back already. None while no captured sample has been placed.
    std::optional<std::size_t> alignedFirstCaptured_;
    std::vector<float> paired_;  // reused from block to block
    std::vector<float> skipped_;
};

}  // namespace pill
