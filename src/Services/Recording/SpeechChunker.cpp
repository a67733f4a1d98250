/*
 * Sorts frames into speech segments and joins finished segments into chunks. push() sends each
 * frame either to the open segment or, outside one, to the lead-in that the next segment will
 * start with. A segment leaves through endSegment() or splitSegment(); both hand its samples to
 * add(), which gathers them in pending_, and releasePending() turns that buffer into a chunk in
 * the caller's list. flush() takes the same path for whatever is left at the end of a session.
 */
#include "Services/Recording/SpeechChunker.h"

#include <algorithm>

namespace pill {

SpeechChunker::SpeechChunker() : SpeechChunker(Config{}) {}

SpeechChunker::SpeechChunker(Config config) : config_(config) {}

std::size_t SpeechChunker::framesToSamples(int frames) const {
    // Negative counts must stop here, as the cast to size_t would make them huge. With the
    // defaults, 390 frames give 390 * 1024 = 399,360 samples.
    if (frames <= 0 || config_.frameSize <= 0) return 0;
    return static_cast<std::size_t>(frames) * static_cast<std::size_t>(config_.frameSize);
}

std::vector<SpeechChunker::Chunk> SpeechChunker::push(std::span<const int16_t> frame, float probability) {
    std::vector<Chunk> out;
    // The age also grows while a segment is open, and audio joining pending_ later does not
    // restart it. The frame that first fills pending_ is not counted, because this runs before
    // add().
    if (!pending_.empty()) ++pendingAgeFrames_;

    if (inSegment_) {
        appendToSegment(frame);
        bool ended = false;
        if (probability >= config_.positiveThreshold) {
            ++segmentSpeechFrames_;
            quietRun_ = 0;
            if (config_.redemptionFrames <= 0) {
                endSegment(out);
                ended = true;
            }
        } else {
            // A probability between the thresholds neither adds to the run nor clears it: 0.2,
            // 0.4, 0.2 leaves quietRun_ at 2. Only a speech frame sets it back to 0.
            if (probability < config_.negativeThreshold) ++quietRun_;
            if (quietRun_ >= config_.redemptionFrames) {
                endSegment(out);
                ended = true;
            }
        }
        if (!ended) {
            // The count includes the lead-in frames. With the defaults, a quiet frame splits the
            // segment from frame 313 on, and frame 390 splits it whatever its probability.
            const auto frames = static_cast<long long>(segmentFrameEnds_.size());
            if (frames >= config_.maxChunkFrames) {
                splitSegment(out);
            } else if (frames >= config_.splitLongSegmentFrames && probability < config_.negativeThreshold) {
                splitSegment(out);
            }
        }
    } else if (probability >= config_.positiveThreshold) {
        segment_.clear();
        segmentFrameEnds_.clear();
        for (const Frame& f : leadIn_) appendToSegment(f);
        appendToSegment(frame);
        leadIn_.clear();
        inSegment_ = true;
        segmentSpeechFrames_ = 1;
        quietRun_ = 0;
    } else {
        rememberLeadIn(frame);
    }

    // Checked after the segment logic, so overdue audio waits for an open segment to finish and
    // can still be joined by it.
    if (!inSegment_ && !pending_.empty() && pendingAgeFrames_ >= config_.maxPendingAgeFrames) {
        releasePending(out);
    }
    return out;
}

void SpeechChunker::appendToSegment(std::span<const int16_t> frame) {
    segment_.insert(segment_.end(), frame.begin(), frame.end());
    segmentFrameEnds_.push_back(segment_.size());
}

void SpeechChunker::endSegment(std::vector<Chunk>& out) {
    // The quiet frames beyond the kept tail leave the segment; the last few become the next lead-in.
    const std::size_t frames = segmentFrameEnds_.size();
    // With quietRun_ 8 and paddingFrames 3, 8 - 3 = 5 frames are cut, so a 20-frame segment keeps
    // 15. Of those 5, rememberLeadIn() retains the last 3.
    const std::size_t trailing =
        std::min<std::size_t>(frames, static_cast<std::size_t>(std::max(0, quietRun_ - config_.paddingFrames)));
    const std::size_t kept = frames - trailing;
    const std::size_t keptSamples = kept == 0 ? 0 : segmentFrameEnds_[kept - 1];

    if (segmentSpeechFrames_ >= config_.minSpeechFrames) {
        add(std::span<const int16_t>(segment_.data(), keptSamples), out);
    }

    leadIn_.clear();
    for (std::size_t i = kept; i < frames; ++i) {
        const std::size_t begin = i == 0 ? 0 : segmentFrameEnds_[i - 1];
        rememberLeadIn(std::span<const int16_t>(segment_.data() + begin, segmentFrameEnds_[i] - begin));
    }
    segment_.clear();
    segmentFrameEnds_.clear();
    inSegment_ = false;
    segmentSpeechFrames_ = 0;
    quietRun_ = 0;
}

void SpeechChunker::splitSegment(std::vector<Chunk>& out) {
    // No tail is trimmed and no speech minimum applies; the continuation counts as proven speech.
    add(segment_, out);
    segment_.clear();
    segmentFrameEnds_.clear();
    // inSegment_ stays true. Presetting the count lets endSegment() keep a short remainder that
    // has no further speech frames, instead of dropping the end of a long utterance.
    segmentSpeechFrames_ = config_.minSpeechFrames;
    quietRun_ = 0;
}

void SpeechChunker::rememberLeadIn(std::span<const int16_t> frame) {
    const std::size_t limit = static_cast<std::size_t>(std::max(0, config_.paddingFrames));
    if (limit == 0) {
        leadIn_.clear();
        return;
    }
    if (leadIn_.size() >= limit) {
        // Reuse the oldest frame's storage for the newest.
        Frame recycled = std::move(leadIn_.front());
        leadIn_.pop_front();
        while (leadIn_.size() >= limit) leadIn_.pop_front();
        recycled.assign(frame.begin(), frame.end());
        leadIn_.push_back(std::move(recycled));
    } else {
        leadIn_.emplace_back(frame.begin(), frame.end());
    }
}

void SpeechChunker::releasePending(std::vector<Chunk>& out) {
    if (pending_.empty()) return;
    out.emplace_back(pending_.begin(), pending_.end());
    pending_.clear();  // keeps its storage
    pendingAgeFrames_ = 0;
}

void SpeechChunker::add(std::span<const int16_t> samples, std::vector<Chunk>& out) {
    // The span is empty when flush() follows directly on a split, as the continuation has no
    // frames yet.
    if (samples.empty()) return;
    // Making room comes before inserting, so the joined audio stays within the maximum. With 150
    // frames pending and a segment of 250, 400 exceeds 390: the 150 go out first, then the 250
    // follow at once because they pass the target of 157.
    if (!pending_.empty() && pending_.size() + samples.size() > framesToSamples(config_.maxChunkFrames)) {
        releasePending(out);
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    if (pending_.size() >= framesToSamples(config_.targetChunkFrames)) releasePending(out);
}

std::vector<SpeechChunker::Chunk> SpeechChunker::flush() {
    std::vector<Chunk> out;
    // The segment must end first, since endSegment() may add its samples to pending_. The closing
    // reset() also removes the lead-in it leaves behind.
    if (inSegment_) endSegment(out);
    releasePending(out);
    reset();
    return out;
}

void SpeechChunker::reset() {
    leadIn_.clear();
    segment_.clear();
    segmentFrameEnds_.clear();
    inSegment_ = false;
    segmentSpeechFrames_ = 0;
    quietRun_ = 0;
    pending_.clear();
    pendingAgeFrames_ = 0;
}

}  // namespace pill
