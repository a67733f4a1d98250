#pragma once
// Removes the speakers' echo from the microphone, with the captured system audio as the far end.
//
// The two streams arrive independently, each at its own pace. The canceller keeps the recent reference
// (system-audio) samples in a ring and a read position that follows the microphone: every microphone block
// is paired with as many reference samples, starting 4800 samples (300 ms) behind the newest one. The
// paired samples go to AEC3 in 10 ms frames, the microphone 6400 samples (400 ms) behind them, so the far
// end reaches the canceller 400 ms minus the read lag (100 ms when both streams are in step) before its
// echo, and AEC3 finds the rest of the delay itself. The cleaned microphone comes back 6560 samples late
// and the paired reference 6688 samples late, so in the output the reference trails the microphone by 128.
//
// The read lag is what the streams' arrival pattern may eat before a block would run past the newest
// reference sample and force a resync, and the room above it up to the largest lag (600 ms) what it may
// eat the other way. A busy machine (a call beside a build, a browser, a video) holds either stream up for
// a few hundred milliseconds and then delivers it all at once; a resync would move the far end against
// its echo and AEC3 would have to find it again, letting the echo through meanwhile. So the pairing rides
// out 200 ms of lateness of the reference (the block being paired, one 100 ms capture fragment, is part of
// the lag) and 300 ms of the microphone; only a stream that stopped or restarted moves it.
//
// Until the first reference sample arrives the microphone is paired with zeros; that first sample seats
// the read position at the read lag.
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

#include "Services/NuboAec/AecEngine.h"

namespace pill {

class EchoCanceller {
public:
    struct Output {
        std::vector<float> mic;        // the processed microphone samples
        std::vector<float> reference;  // the reference aligned with them
    };

    struct Stats {
        std::optional<int32_t> delayMs;
        std::optional<double> erleDb;
        std::optional<double> divergent;
    };

    // Builds one canceller instance; null when it cannot be built.
    using EngineFactory = std::function<std::unique_ptr<AecEngine>()>;

    static constexpr std::size_t kFrame = 160;                  // 10 ms
    static constexpr std::size_t kMicHeadStart = 6400;          // 400 ms
    static constexpr std::size_t kOutputPrefill = 160;
    // How many microphone samples the canceller holds back: how late they come out.
    static constexpr std::size_t kHeldSamples = kMicHeadStart + kOutputPrefill;
    static constexpr std::size_t kReferenceOutputPrefill = kHeldSamples + 128;
    static constexpr int64_t kInitialReadLag = 4800;            // 300 ms
    static constexpr int64_t kMaxReadLag = 9600;                // 600 ms
    static constexpr int64_t kRingLimit = 32000;                // 2 s
    static constexpr int64_t kRingMargin = 160;

    // With WebRTC's AEC3.
    EchoCanceller();
    explicit EchoCanceller(EngineFactory factory);
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // A fresh canceller instance, empty ring, fresh delay lines; the counters stay.
    void reset();
    void addReference(std::span<const float> samples);
    // Returns as many samples in each list as the block holds.
    Output process(std::span<const float> mic);
    // Brings out what the delay line still holds: the last kHeldSamples microphone samples (fewer real ones if fewer came since the reset) and their reference, by processing as much
    // silence. Running past the newest reference is the point here, so it is not counted as a resync.
    Output drainHeld();
    // How many of the samples the delay line holds are the microphone's own (the rest is its leading
    // silence): kHeldSamples, or fewer when fewer came since the reset or the last drain.
    std::size_t heldMicrophoneSamples() const { return std::min(micSinceReset_, kHeldSamples); }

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
    // The reference samples paired with the next `count` microphone samples, into `paired_`.
    void pairReference(std::size_t count);
    void cancel(float* micFrame, const float* referenceFrame);

    EngineFactory factory_;
    std::unique_ptr<AecEngine> aec_;
    std::vector<float> referenceRing_;
    int64_t referenceBase_ = 0;
    int64_t referenceTotal_ = 0;
    std::optional<int64_t> referenceRead_;
    // One past the newest reference sample ever handed out; older samples are never paired again.
    int64_t referencePairedEnd_ = 0;
    std::size_t micSinceReset_ = 0;
    uint64_t resyncs_ = 0;
    uint64_t failedFrames_ = 0;
    std::vector<float> pendingMic_;
    std::vector<float> pendingReference_;
    std::vector<float> ready_;
    std::vector<float> alignedReference_;
    std::vector<float> paired_;  // reused from block to block
};

}  // namespace pill
