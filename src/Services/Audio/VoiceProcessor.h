#pragma once
// The microphone's voice processing, built in-process: the echo of what the computer plays (its default
// output's monitor, the reference) is removed from the microphone by the WebRTC audio-processing module
// (AEC3) and automatic gain control levels it.
//
// The two streams arrive independently, in bursts of their own. AEC3 wants one reference frame beside each
// microphone frame, so the reference is queued and paired 1:1 with the microphone frames, from a cushion
// of queued reference that absorbs the streams' burst patterns (zeros while the cushion first fills). Once
// paired, a microphone frame and its reference stay together: reference that comes too late for its frame
// is replaced by zeros and dropped on arrival, instead of shifting every later frame against its echo (a
// busy machine holds either stream up now and then). Reference that runs ahead of the microphone simply
// queues: on a busy machine the server may hand over several hundred milliseconds of one stream before the
// other, and the pairing by sample count stays right through it; reference that comes late is owed and
// dropped on arrival in the same way. Only a reference gone for longer than the hold and
// `burstAllowanceSamples`, or a backlog beyond the hold, the cushion and that allowance (the microphone
// lost audio, or its clock drifts against the output's), is taken up afresh from the cushion. The
// microphone is held back by a fixed delay line of `holdSamples` so that the reference of a sound reaches
// the canceller before the sound's echo in the microphone, even when the microphone's buffer arrives
// first; AEC3 finds the remaining delay itself. Output has exactly as many samples as input, delayed by
// `holdSamples`.
//
// All buffers are allocated at construction; addReference and process never allocate. Not thread-safe:
// both are called from one thread (the audio server connection's thread, where both streams deliver).
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Services/NuboAec/AecEngine.h"

namespace pill {

class VoiceProcessor {
public:
    static constexpr size_t frameSamples = AecEngine::kFrameSamples;
    // Both streams come in bursts of one capture fragment (100 ms). The microphone is processed a burst at
    // a time, and its reference may come up to a whole reference burst after it: the cushion covers one
    // burst of each and 40 ms more (240 ms), so that however the two streams' bursts fall against each
    // other when pairing starts, a burst of reference that comes a little late still finds its frames
    // queued. Pairing goes by sample count: beside each microphone sample the reference sample captured
    // at the same moment or, when the reference stream started later than the microphone, one captured up
    // to 260 ms later (the hold less the cushion, and a burst's phase). The hold has to stay above the
    // cushion and a burst so that the reference of a sound never reaches the canceller after its echo
    // (AEC3 finds the rest of the delay itself): 400 ms, which is also how much later the output comes.
    static constexpr size_t defaultHoldSamples = 6400;     // 400 ms at 16 kHz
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

    // Reference samples (mono, 16 kHz, [-1, 1]) of any count.
    void addReference(const float* samples, size_t count);
    // Cleans `in` (at most maxBlock samples) into `out` (same size); false (out untouched) when too large.
    bool process(std::span<const int16_t> in, std::span<int16_t> out);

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

    std::unique_ptr<AecEngine> engine_;
    size_t maxBlock_;
    Fifo pending_;  // microphone samples waiting for a full frame (starts with the hold)
    Fifo ready_;    // processed samples waiting to be handed out
    std::vector<float> frame_;
    size_t holdSamples_;
    size_t cushion_;  // reference queued before pairing starts
    bool primed_ = false;
    size_t owed_ = 0;  // reference samples that came too late for their microphone frames
    Fifo reference_;  // reference samples waiting to be paired
    std::vector<float> referenceFrame_;
    std::atomic<uint64_t> failedFrames_{0};
    std::atomic<uint64_t> referenceFrames_{0};
    std::atomic<uint64_t> droppedReference_{0};
};

}  // namespace pill
