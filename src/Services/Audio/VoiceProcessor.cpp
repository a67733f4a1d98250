#include "Services/Audio/VoiceProcessor.h"

#include <algorithm>

#include "Services/NuboAec/NuboAecEngine.h"
#include "Services/SampleConversion.h"

namespace pill {

std::unique_ptr<VoiceProcessor> VoiceProcessor::create(std::string* failure, size_t holdSamples,
                                                       size_t cushionSamples, size_t maxBlock) {
    nubo_aec_options options{};
    options.echo_canceller = 1;
    options.high_pass = 0;
    options.gain_control = 1;
    options.noise_suppression = NUBO_AEC_NS_OFF;
    options.delay_search = NUBO_AEC_DELAY_SEARCH_WIDE;
    auto engine = NuboAecEngine::createWith(options);
    if (!engine || !*engine) {
        if (failure) *failure = "the audio-processing module could not be created";
        return nullptr;
    }
    return std::make_unique<VoiceProcessor>(std::move(engine), holdSamples, cushionSamples, maxBlock);
}

VoiceProcessor::VoiceProcessor(std::unique_ptr<AecEngine> engine, size_t holdSamples, size_t cushionSamples,
                               size_t maxBlock)
    : engine_(std::move(engine)),
      engineLatency_(engine_->latencySamples()),
      engineFlush_((engineLatency_ + frameSamples - 1) / frameSamples * frameSamples),
      maxBlock_(maxBlock),
      pending_(holdSamples + maxBlock + frameSamples),
      ready_(holdSamples + maxBlock + 2 * frameSamples + engineFlush_),
      frame_(frameSamples),
      holdSamples_(holdSamples),
      cushion_(std::max<size_t>(frameSamples, cushionSamples / frameSamples * frameSamples)),
      reference_(holdSamples + cushion_ + burstAllowanceSamples + maxBlock + frameSamples),
      referenceFrame_(frameSamples) {
    // The output runs the hold (and up to one frame) behind the input; the engine opens with its latency's
    // silence itself.
    for (size_t i = 0; i < holdSamples + frameSamples; ++i) ready_.push(0.0f);
}

void VoiceProcessor::addReference(const float* samples, size_t count, std::optional<int64_t> arrivalMs) {
    referenceTotal_ += static_cast<int64_t>(count);
    if (arrivalMs && count > 0) referenceClock_.add(*arrivalMs, referenceTotal_);
    for (size_t i = 0; i < count; ++i) {
        // Samples whose microphone frames were paired with zeros because they came late: dropping them
        // keeps every later sample beside the microphone frame it belongs to.
        if (owed_ > 0) {
            --owed_;
            droppedReference_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (reference_.size() == reference_.capacity()) {
            reference_.pop();
            droppedReference_.fetch_add(1, std::memory_order_relaxed);
        }
        reference_.push(samples[i]);
    }
}

void VoiceProcessor::dropReference(size_t count) {
    for (size_t i = 0; i < count; ++i) reference_.pop();
    droppedReference_.fetch_add(count, std::memory_order_relaxed);
}

std::optional<int64_t> VoiceProcessor::seatByClock(int64_t frameStart) const {
    const auto captured = counterpart(micClock_, frameStart, referenceClock_);
    if (!captured) return std::nullopt;
    const int64_t target = *captured + ReferenceLead::kTarget;
    // A seat that would owe more reference than the hold waits for, or leave a backlog, would be taken up
    // afresh at once: the clocks disagree with what has arrived.
    if (target - referenceTotal_ > static_cast<int64_t>(holdSamples_)) return std::nullopt;
    if (referenceTotal_ - target > static_cast<int64_t>(backlogLimit())) return std::nullopt;
    return target;
}

void VoiceProcessor::seat(std::optional<int64_t> byClock) {
    if (const auto target = byClock) {
        const int64_t front = referenceTotal_ - static_cast<int64_t>(reference_.size());
        // Reference captured before the oldest sample queued (the reference stream began later): zeros
        // beside this frame, and the next frames come closer.
        if (*target < front) return;
        const auto queuedBefore = static_cast<size_t>(std::min(*target, referenceTotal_) - front);
        dropReference(queuedBefore);
        owed_ = static_cast<size_t>(std::max<int64_t>(0, *target - referenceTotal_));
        primed_ = true;
        return;
    }
    if (reference_.size() > backlogLimit()) dropReference(reference_.size() - cushion_);
    primed_ = reference_.size() >= cushion_;
}

void VoiceProcessor::processFrame() {
    const int64_t frameStart = micTotal_ - static_cast<int64_t>(pending_.size());
    for (auto& v : frame_) v = pending_.pop();
    // Once seated, each microphone frame keeps its reference: reference that comes late (a busy machine
    // holds one stream up) leaves zeros beside its frames and is dropped when it arrives, so the echo
    // stays where the canceller found it.
    const std::optional<int64_t> byClock = seatByClock(frameStart);
    if (primed_) {
        bool afresh = false;
        if (byClock) {
            // The reference this frame is paired with, against the one the clocks put the lead after it.
            const int64_t next =
                referenceTotal_ - static_cast<int64_t>(reference_.size()) + static_cast<int64_t>(owed_);
            afresh = !ReferenceLead::within(next - *byClock + ReferenceLead::kTarget);
        } else {
            afresh = owed_ > holdSamples_ + burstAllowanceSamples || reference_.size() > backlogLimit();
        }
        if (afresh) {
            primed_ = false;
            owed_ = 0;
        }
    }
    if (!primed_) seat(byClock);
    if (primed_) {
        const size_t available = std::min(reference_.size(), frameSamples);
        for (size_t k = 0; k < frameSamples; ++k) referenceFrame_[k] = k < available ? reference_.pop() : 0.0f;
        owed_ += frameSamples - available;
        referenceFrames_.fetch_add(1, std::memory_order_relaxed);
    } else {
        std::fill(referenceFrame_.begin(), referenceFrame_.end(), 0.0f);
    }
    if (engine_->analyzeRender(referenceFrame_.data()) != 0) failedFrames_.fetch_add(1, std::memory_order_relaxed);
    if (engine_->processCapture(frame_.data()) != 0) {
        // The frame stays as it came in: better unprocessed audio than none.
        failedFrames_.fetch_add(1, std::memory_order_relaxed);
    }
    for (float v : frame_) ready_.push(v);
}

size_t VoiceProcessor::releaseHeld(std::span<int16_t> out) {
    if (out.size() != delaySamples()) return 0;
    const size_t held = std::min(micSinceRelease_, delaySamples());
    if (held == 0) return 0;  // nothing but the hold's silence: nothing to hand out, nothing to start over
    // Silence after the last sample taken in completes its frame; every held sample is then cleaned.
    while (pending_.size() % frameSamples != 0) {
        pending_.push(0.0f);
        ++micTotal_;
    }
    while (pending_.size() > 0) processFrame();
    // The engine hands its last samples back only as more frames push them out.
    for (size_t flushed = 0; flushed < engineFlush_; flushed += frameSamples) {
        for (size_t k = 0; k < frameSamples; ++k) pending_.push(0.0f);
        micTotal_ += static_cast<int64_t>(frameSamples);
        processFrame();
    }
    // Ready now: what was still to be handed out, then the held samples, then silence.
    for (auto& s : out) s = ready_.size() ? unitToInt16(ready_.pop()) : 0;
    // A new pairing over the same engine: the streams' next bursts seat it as at the start. The engine holds
    // silence alone, its latency's worth, as it did when it was new.
    pending_.clear();
    ready_.clear();
    for (size_t i = 0; i < holdSamples_ + frameSamples; ++i) ready_.push(0.0f);
    reference_.clear();
    micTotal_ = 0;
    referenceTotal_ = 0;
    micClock_.reset();
    referenceClock_.reset();
    primed_ = false;
    owed_ = 0;
    micSinceRelease_ = 0;
    return held;
}

bool VoiceProcessor::process(std::span<const int16_t> in, std::span<int16_t> out, std::optional<int64_t> arrivalMs) {
    if (in.size() > maxBlock_ || out.size() != in.size()) return false;
    for (int16_t s : in) pending_.push(int16ToUnit(s));
    micTotal_ += static_cast<int64_t>(in.size());
    micSinceRelease_ = std::min(micSinceRelease_ + in.size(), delaySamples());
    if (arrivalMs && !in.empty()) micClock_.add(*arrivalMs, micTotal_);
    // The newest `holdSamples` stay held back while the reference catches up.
    while (pending_.size() >= holdSamples_ + frameSamples) processFrame();
    // The hold keeps at least as many processed samples ready as come in (see the header).
    for (auto& s : out) s = ready_.size() ? unitToInt16(ready_.pop()) : 0;
    return true;
}

}  // namespace pill
