#pragma once
// Decides which audio of a session is stored and cuts it into chunks.
//
// Fed one frame of 16-bit samples (1024 at 16 kHz, 64 ms) and its speech probability at a time. A speech
// frame opens a segment, preceded by a short lead-in of the frames just before it; a run of quiet frames
// closes it, keeping a short tail. Segments with too little speech are dropped, segments that grow too long
// are split, and finished segments gather in a pending buffer that is released as one chunk once it
// reaches the target length, would overflow the maximum, or has waited too long outside a segment.
// Consecutive segments are joined in one chunk without gaps marked.
//
// Thread contract: a single-owner object with no lock or queue; every call comes from the owner's queue
// (the recorder's).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace pill {

class SpeechChunker {
public:
    struct Config {
        int frameSize = 1024;             // samples per frame; turns frame counts into sample counts
        float positiveThreshold = 0.5f;   // at or above: a speech frame
        float negativeThreshold = 0.35f;  // below: a quiet frame; in between: neither
        int redemptionFrames = 8;         // quiet frames that end a segment (512 ms)
        int minSpeechFrames = 3;          // speech frames a segment needs to be kept
        int paddingFrames = 3;            // quiet tail kept, and the lead-in length (192 ms)
        int targetChunkFrames = 157;      // pending is released from this length on (10.048 s)
        int splitLongSegmentFrames = 313; // from here a segment is split at the next quiet frame (20.032 s)
        int maxChunkFrames = 390;         // hard split, and the most pending may hold (24.96 s)
        int maxPendingAgeFrames = 469;    // outside a segment, older pending audio is released (30.016 s)
    };

    using Frame = std::vector<int16_t>;
    using Chunk = std::vector<int16_t>;

    SpeechChunker();  // the default Config
    explicit SpeechChunker(Config config);

    // Takes one frame and its speech probability; returns the chunks this frame released, oldest first.
    std::vector<Chunk> push(std::span<const int16_t> frame, float probability);
    // Closes the open segment, releases whatever is pending and resets. At most two chunks.
    std::vector<Chunk> flush();
    // Drops everything (lead-in, segment, pending, counters) without releasing anything.
    void reset();

    const Config& config() const { return config_; }
    bool inSegment() const { return inSegment_; }
    std::size_t leadInFrames() const { return leadIn_.size(); }
    const std::deque<Frame>& leadIn() const { return leadIn_; }
    std::size_t segmentFrames() const { return segmentFrameEnds_.size(); }
    int segmentSpeechFrames() const { return segmentSpeechFrames_; }
    int quietRun() const { return quietRun_; }
    std::size_t pendingSamples() const { return pending_.size(); }
    int pendingAgeFrames() const { return pendingAgeFrames_; }

private:
    void endSegment(std::vector<Chunk>& out);
    void splitSegment(std::vector<Chunk>& out);
    void rememberLeadIn(std::span<const int16_t> frame);
    void releasePending(std::vector<Chunk>& out);
    void add(std::span<const int16_t> samples, std::vector<Chunk>& out);
    void appendToSegment(std::span<const int16_t> frame);
    std::size_t framesToSamples(int frames) const;

    Config config_;
    std::deque<Frame> leadIn_;  // oldest first, at most paddingFrames
    // The open segment, lead-in included, stored end to end; segmentFrameEnds_[i] is where frame i ends.
    std::vector<int16_t> segment_;
    std::vector<std::size_t> segmentFrameEnds_;
    bool inSegment_ = false;
    int segmentSpeechFrames_ = 0;
    int quietRun_ = 0;
    std::vector<int16_t> pending_;
    int pendingAgeFrames_ = 0;
};

}  // namespace pill
