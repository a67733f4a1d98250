#include "Services/Recording/EchoCanceller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "Services/HelperLog.h"
#include "Services/Recording/DropFront.h"
#include "Services/NuboAec/NuboAecEngine.h"
#include "Services/SampleConversion.h"

namespace pill {
namespace {

// What the canceller hands back is mixed and stored, so it is cleaned as it comes in, not only where AEC3
// gets it.
void appendSanitized(std::vector<float>& to, std::span<const float> samples) {
    to.reserve(to.size() + samples.size());
    for (float v : samples) to.push_back(finiteUnit(v));
}

}  // namespace

EchoCanceller::EchoCanceller()
    : EchoCanceller([]() -> std::unique_ptr<AecEngine> { return NuboAecEngine::createEchoCanceller(); }) {}

EchoCanceller::EchoCanceller(EngineFactory factory) : factory_(std::move(factory)) { reset(); }

void EchoCanceller::reset() {
    aec_.reset();
    aec_ = factory_ ? factory_() : nullptr;
    if (!aec_) HelperLog::write("echo: AEC3 could not be created; the mic is recorded without echo cancellation");
    engineLatency_ = aec_ ? aec_->latencySamples() : 0;

    referenceRing_.clear();
    referenceBase_ = 0;
    referenceTotal_ = 0;
    referenceRead_.reset();
    referencePairedEnd_ = 0;
    micSinceReset_ = 0;
    micTotal_ = 0;
    micClock_.reset();
    referenceClock_.reset();
    pendingMic_.assign(kMicHeadStart, 0.0f);
    pendingReference_.clear();
    ready_.assign(kOutputPrefill, 0.0f);
    alignedReference_.assign(referenceOutputPrefill(), 0.0f);
    alignedSinceReset_ = 0;
    alignedFirstCaptured_.reset();
}

void EchoCanceller::addReference(std::span<const float> samples, std::optional<int64_t> arrivalMs) {
    // The microphone usually starts first and runs its read position against an empty ring; the first
    // reference seats it afresh at the read lag, instead of wherever those empty pairings left it.
    if (referenceTotal_ == 0 && !samples.empty()) referenceRead_.reset();
    appendSanitized(referenceRing_, samples);
    referenceTotal_ += static_cast<int64_t>(samples.size());
    if (arrivalMs && !samples.empty()) referenceClock_.add(*arrivalMs, referenceTotal_);

    // Until the pairing is seated, all that is not paired yet: the first buffers may come together, more
    // than the read lag, and the seat hands back what came before it. After that, what a seat further on
    // moved over too, until it is paired.
    const int64_t reader = referenceRead_ ? std::min(*referenceRead_, referencePairedEnd_) : referencePairedEnd_;
    const int64_t keepFrom =
        std::max(referenceTotal_ - kRingLimit, std::min(referenceTotal_, reader) - kRingMargin);
    if (keepFrom > referenceBase_) {
        dropFront(referenceRing_, static_cast<std::size_t>(keepFrom - referenceBase_));
        referenceBase_ = keepFrom;
    }
}

std::optional<int64_t> EchoCanceller::clockPosition(int64_t blockStart) const {
    // Beside microphone sample k, AEC3 gets the sample paired with k + kMicHeadStart: the reference
    // captured the lead after microphone sample k, so that the far end reaches AEC3 that much before its
    // echo.
    const auto captured = counterpart(micClock_, blockStart - static_cast<int64_t>(kMicHeadStart), referenceClock_);
    if (!captured) return std::nullopt;
    return *captured + ReferenceLead::kTarget;
}

std::optional<int64_t> EchoCanceller::clockSeat(int64_t blockStart) const {
    const auto byClock = clockPosition(blockStart);
    if (!byClock) return std::nullopt;
    // Clocks that disagree with what has arrived (a stream lost samples, and its last buffers do not show
    // it yet) would only seat the pairing where it has to resync at once.
    const int64_t lag = referenceTotal_ - *byClock;
    if (lag < 0 || lag > maxReadLag()) return std::nullopt;
    return *byClock;
}

int64_t EchoCanceller::seatedReadPosition(int64_t blockStart) const {
    return clockSeat(blockStart).value_or(referenceTotal_ - initialReadLag());
}

std::span<const float> EchoCanceller::ringSamples(int64_t from, int64_t to) const {
    if (to <= from) return {};
    return std::span<const float>(referenceRing_).subspan(static_cast<std::size_t>(from - referenceBase_),
                                                          static_cast<std::size_t>(to - from));
}

void EchoCanceller::seatFirst(int64_t position) {
    referenceRead_ = position;
    if (alignedFirstCaptured_) return;
    // Before the first captured sample since the reset the output's reference is silence, and the ring
    // samples just before the seat belong there: captured before the reference the seat pairs first, they
    // would be neither paired nor handed back. The output's last slots come right before this block's pairs;
    // AEC3 gets none of them. When more came before the seat than they hold (the system audio's first
    // buffers held up and then delivered together), all of it goes before the block instead, as what a seat
    // further on moves over.
    const auto slots = static_cast<int64_t>(alignedReference_.size());
    const int64_t unpaired = std::max(referenceBase_, referencePairedEnd_);
    if (position - unpaired > slots) return;
    const int64_t from = std::max(unpaired, position - slots);
    const int64_t to = std::min(position, referenceTotal_);
    if (from >= to) return;
    const std::span<const float> captured = ringSamples(from, to);
    std::copy(captured.begin(), captured.end(), alignedReference_.end() - (position - from));
    referencePairedEnd_ = std::max(referencePairedEnd_, to);
    alignedFirstCaptured_ = alignedSinceReset_ + static_cast<std::size_t>(slots - (position - from));
}

std::optional<std::size_t> EchoCanceller::pairReference(std::size_t count, int64_t blockStart) {
    const auto n = static_cast<int64_t>(count);
    const bool seated = referenceRead_.has_value();
    if (!seated) seatFirst(seatedReadPosition(blockStart));
    int64_t start = *referenceRead_;
    // A stream that paused (its capture restarted, or it lost samples) shifts everything paired after it
    // by the pause. Once the clocks show it, a lead outside the bounds is seated afresh.
    if (seated) {
        if (const auto byClock = clockSeat(blockStart)) {
            if (!ReferenceLead::within(ReferenceLead::kTarget + (start - *byClock))) {
                ++resyncs_;
                start = *byClock;
            }
        }
    }

    // A seat further on than what was paired last (here, or after the previous block, or a first seat with
    // more before it than the output's slots hold) would skip the reference in between: the recording would
    // lose it. It goes to AEC3 and to the output before the block, beside as much microphone silence, as the
    // microphone's gap that moved the seat.
    const int64_t skipTo = std::min(start, referenceTotal_);
    const std::span<const float> moved = ringSamples(std::max(referenceBase_, referencePairedEnd_), skipTo);
    skipped_.assign(moved.begin(), moved.end());
    referencePairedEnd_ = std::max(referencePairedEnd_, skipTo);

    // Only samples that are in the ring and have not been paired before; everything else is silence.
    std::vector<float>& out = paired_;
    out.assign(count, 0.0f);
    const int64_t from = std::max({start, referenceBase_, referencePairedEnd_});
    const int64_t to = std::min(start + n, referenceTotal_);
    const std::span<const float> paired = ringSamples(from, to);
    std::copy(paired.begin(), paired.end(), out.begin() + (from - start));
    referencePairedEnd_ = std::max(referencePairedEnd_, to);

    const int64_t end = start + n;
    const int64_t lag = referenceTotal_ - end;
    if (lag >= 0 && lag <= maxReadLag()) {
        referenceRead_ = end;
    } else {
        // The read position ran ahead of the newest sample or fell too far behind it.
        if (referenceTotal_ > 0) ++resyncs_;
        referenceRead_ = seatedReadPosition(blockStart + n);
    }
    if (from >= to) return std::nullopt;
    return static_cast<std::size_t>(from - start);
}

EchoCanceller::Output EchoCanceller::process(std::span<const float> mic, std::optional<int64_t> arrivalMs) {
    if (mic.empty()) return {};
    micTotal_ += static_cast<int64_t>(mic.size());
    if (arrivalMs) micClock_.add(*arrivalMs - micLatencyMs_, micTotal_);
    return processBlock(mic, micTotal_ - static_cast<int64_t>(mic.size()));
}

EchoCanceller::Output EchoCanceller::processBlock(std::span<const float> mic, int64_t blockStart) {
    Output output;
    const std::size_t n = mic.size();
    micSinceReset_ += n;

    const std::optional<std::size_t> firstCaptured = pairReference(n, blockStart);
    const std::vector<float>& reference = paired_;
    const std::size_t skipped = skipped_.size();
    if (skipped > 0) {
        if (!alignedFirstCaptured_) alignedFirstCaptured_ = referenceOutputPrefill() + alignedSinceReset_;
        alignedReference_.insert(alignedReference_.end(), skipped_.begin(), skipped_.end());
        alignedSinceReset_ += skipped;
        pendingReference_.insert(pendingReference_.end(), skipped_.begin(), skipped_.end());
        pendingMic_.insert(pendingMic_.end(), skipped, 0.0f);
        micSinceReset_ += skipped;  // the delay line holds its silence in front of what follows
    }
    const std::size_t length = skipped + n;
    if (!alignedFirstCaptured_ && firstCaptured)
        alignedFirstCaptured_ = referenceOutputPrefill() + alignedSinceReset_ + *firstCaptured;

    alignedReference_.insert(alignedReference_.end(), reference.begin(), reference.end());
    alignedSinceReset_ += n;
    output.reference.assign(alignedReference_.begin(),
                            alignedReference_.begin() + static_cast<std::ptrdiff_t>(length));
    dropFront(alignedReference_, length);

    appendSanitized(pendingMic_, mic);
    pendingReference_.insert(pendingReference_.end(), reference.begin(), reference.end());

    const std::size_t frames = std::min(pendingMic_.size(), pendingReference_.size()) / kFrame;
    for (std::size_t f = 0; f < frames; ++f) {
        float* micFrame = pendingMic_.data() + f * kFrame;
        cancel(micFrame, pendingReference_.data() + f * kFrame);
        ready_.insert(ready_.end(), micFrame, micFrame + kFrame);
    }
    dropFront(pendingMic_, frames * kFrame);
    dropFront(pendingReference_, frames * kFrame);

    const std::size_t available = std::min(length, ready_.size());
    output.mic.assign(length, 0.0f);
    std::copy_n(ready_.begin(), available, output.mic.begin());
    dropFront(ready_, available);
    return output;
}

std::vector<float> EchoCanceller::takeUnreturnedReference() {
    // Not the output's opening silence: that was never captured.
    const std::size_t prefill = referenceOutputPrefill();
    const std::size_t opening = std::min(prefill, alignedFirstCaptured_.value_or(prefill));
    const std::size_t silent = opening - std::min(opening, alignedSinceReset_);
    std::vector<float> out(alignedReference_.begin() + static_cast<std::ptrdiff_t>(silent), alignedReference_.end());
    std::fill(alignedReference_.begin(), alignedReference_.end(), 0.0f);
    alignedSinceReset_ = 0;
    alignedFirstCaptured_.reset();
    const int64_t from = std::max(referenceBase_, referencePairedEnd_);
    const std::span<const float> unpaired = ringSamples(from, referenceTotal_);
    out.insert(out.end(), unpaired.begin(), unpaired.end());
    referencePairedEnd_ = std::max(referencePairedEnd_, referenceTotal_);
    return out;
}

EchoCanceller::Output EchoCanceller::drainHeld() {
    const uint64_t resyncs = resyncs_;
    const std::size_t held = heldSamples();
    const std::size_t micPadding = held - heldMicrophoneSamples();
    // The output's first sample is the alignedSinceReset_-th of the paired stream behind the opening
    // silence.
    const std::size_t alignedAt = alignedSinceReset_;
    // The silence was never captured: it moves neither the microphone's count nor its clock. For the
    // pairing it follows the last sample that was, so that the clocks see no pause in it. Where it is the
    // first pairing since the reference began, it is seated by the clocks however far behind the newest
    // reference that is: nothing is paired after it, and a seat that left room for more would skip what
    // came before it.
    if (!referenceRead_) seatFirst(clockPosition(micTotal_).value_or(seatedReadPosition(micTotal_)));
    Output output = processBlock(std::vector<float>(held, 0.0f), micTotal_);
    resyncs_ = resyncs;
    micSinceReset_ = 0;  // the delay line holds silence alone now
    std::size_t referencePadding = held;
    if (alignedFirstCaptured_) {
        const std::size_t captured = *alignedFirstCaptured_;
        referencePadding = std::min(captured - std::min(captured, alignedAt), held);
    }
    output.padding = std::min(micPadding, referencePadding);
    return output;
}

void EchoCanceller::cancel(float* micFrame, const float* referenceFrame) {
    if (!aec_) return;
    const int render = aec_->analyzeRender(referenceFrame);
    std::array<float, kFrame> processed;
    std::copy_n(micFrame, kFrame, processed.begin());
    const int capture = aec_->processCapture(processed.data());
    if (render != 0 || capture != 0) {
        if (failedFrames_ == 0) {
            HelperLog::write("echo: AEC3 rejected a frame (render=" + std::to_string(render) +
                             " capture=" + std::to_string(capture) + ")");
        }
        ++failedFrames_;
        // A failed capture call leaves nothing usable: keep the microphone as it was.
        if (capture != 0) return;
    }
    std::copy(processed.begin(), processed.end(), micFrame);
}

EchoCanceller::Stats EchoCanceller::stats() const {
    Stats out;
    if (!aec_) return out;
    const nubo_aec_stats raw = aec_->stats();
    if (raw.delay_ms >= 0) out.delayMs = raw.delay_ms;
    if (!std::isnan(raw.echo_return_loss_enhancement)) out.erleDb = raw.echo_return_loss_enhancement;
    if (!std::isnan(raw.divergent_filter_fraction)) out.divergent = raw.divergent_filter_fraction;
    return out;
}

std::string EchoCanceller::diagnostics() const {
    const Stats s = stats();
    auto fixed = [](std::optional<double> v, const char* format) {
        if (!v) return std::string("none");
        char text[64];
        std::snprintf(text, sizeof text, format, *v);
        return std::string(text);
    };
    return "aecDelayMs=" + (s.delayMs ? std::to_string(*s.delayMs) : std::string("none")) +
           " aecErleDb=" + fixed(s.erleDb, "%.1f") + " aecDivergent=" + fixed(s.divergent, "%.2f") +
           " echoResyncs=" + std::to_string(resyncs_) + " aecFailedFrames=" + std::to_string(failedFrames_);
}

}  // namespace pill
