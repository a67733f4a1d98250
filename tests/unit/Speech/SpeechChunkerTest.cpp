/*
 * Tests the speech chunker, mostly by feeding it frames whose samples all hold the frame's number,
 * so a released chunk can be read back as ranges of frame numbers. The table of cases runs lists
 * of push, flush and reset steps through runCase, which notes what came out and at which push,
 * then checks the state left behind. The later tests drive the chunker directly with long bursts,
 * random probabilities, frames of odd length and NaN. The chunker keeps its default configuration
 * throughout, so the expected numbers follow from the values pinned in the first test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Services/Recording/SpeechChunker.h"

using namespace pill;

namespace {

constexpr int frameSize = 1024;
constexpr float speech = 1.0f;
constexpr float quiet = 0.0f;

// Every sample of frame i holds i, so a chunk can be read back as the list of frames it holds.
SpeechChunker::Frame frameNumbered(int i) { return SpeechChunker::Frame(frameSize, static_cast<int16_t>(i)); }

using Ranges = std::vector<std::pair<int, int>>;  // inclusive frame-number ranges

// The frame numbers of a chunk as ranges; a block that is not one whole numbered frame fails the test.
Ranges framesIn(const SpeechChunker::Chunk& chunk) {
    Ranges out;
    EXPECT_EQ(chunk.size() % frameSize, 0u);
    // A remainder shorter than a frame is not read; the size check above has already reported it.
    for (std::size_t at = 0; at + frameSize <= chunk.size(); at += frameSize) {
        const int n = chunk[at];
        for (int k = 1; k < frameSize; ++k) {
            if (chunk[at + k] != n) {
                // One report per torn frame is enough: the break leaves the sample loop, and
                // reading goes on with the next frame.
                ADD_FAILURE() << "frame " << n << " is torn";
                break;
            }
        }
        // Only the direct successor extends the last range, so a gap stays visible: frames 0 to 8
        // followed by 11 to 19 give two ranges.
        if (!out.empty() && out.back().second + 1 == n) out.back().second = n;
        else out.emplace_back(n, n);
    }
    return out;
}

// Ranges are compared as text so that a mismatch prints in the form [0..8][11..19].
std::string show(const Ranges& r) {
    std::string s;
    for (auto [a, b] : r) s += "[" + std::to_string(a) + ".." + std::to_string(b) + "]";
    return s;
}

enum class Op { push, flush, reset };
// One row of a script. The probability and the count matter to push only, which is why flushStep
// and resetStep leave them at their defaults.
struct Step {
    Op op;
    float probability = 0;
    int count = 1;
};
Step push(float p, int count) { return {Op::push, p, count}; }
const Step flushStep{Op::flush};
const Step resetStep{Op::reset};

// Frame numbers start at 0, so -1 cannot be mistaken for one.
constexpr int atFlush = -1;
struct Released {
    int at;  // number of the frame whose push released it, or atFlush
    Ranges frames;
    bool operator==(const Released&) const = default;
};

// A script with the chunks it must release and the state the chunker must be in after the last
// step.
struct Case {
    const char* name;
    std::vector<Step> steps;
    // In order of release. Two chunks that come out of the same push carry the same number.
    std::vector<Released> released;
    // The defaults describe a chunker at rest: no open segment, no lead-in frames and no quiet
    // run.
    bool inSegmentAfter = false;
    Ranges leadInAfter = {};
    int quietRunAfter = 0;
};

void runCase(const Case& c) {
    SCOPED_TRACE(c.name);
    SpeechChunker chunker;
    std::vector<Released> got;
    int next = 0;
    for (const Step& s : c.steps) {
        switch (s.op) {
            case Op::push:
                // The number runs on over all the steps of a case, including a flush or a reset,
                // so a frame number is the frame's position in the whole script.
                for (int k = 0; k < s.count; ++k, ++next) {
                    for (const auto& chunk : chunker.push(frameNumbered(next), s.probability)) {
                        got.push_back({next, framesIn(chunk)});
                    }
                }
                break;
            case Op::flush: {
                const auto chunks = chunker.flush();
                // A flush has at most two things to give: the pending audio and the segment it
                // closes, apart when joining them would pass the maximum.
                EXPECT_LE(chunks.size(), 2u);
                for (const auto& chunk : chunks) got.push_back({atFlush, framesIn(chunk)});
                break;
            }
            case Op::reset:
                chunker.reset();
                break;
        }
    }
    // Must stop here on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.released.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].at, c.released[i].at) << "chunk " << i;
        EXPECT_EQ(show(got[i].frames), show(c.released[i].frames)) << "chunk " << i;
    }
    EXPECT_EQ(chunker.inSegment(), c.inSegmentAfter);
    EXPECT_EQ(chunker.quietRun(), c.quietRunAfter);
    // The lead-in frames are strung together like a chunk so that framesIn can read them too.
    SpeechChunker::Chunk leadIn;
    for (const auto& f : chunker.leadIn()) leadIn.insert(leadIn.end(), f.begin(), f.end());
    EXPECT_EQ(show(framesIn(leadIn)), show(c.leadInAfter));
}

}  // namespace

// A changed default shows up here by name, rather than only as shifted frame numbers in the cases
// below. The floats can be compared exactly because both sides are meant to come from the same
// literal.
TEST(SpeechChunker, DefaultConfiguration) {
    const SpeechChunker::Config c;
    EXPECT_EQ(c.frameSize, 1024);
    EXPECT_EQ(c.positiveThreshold, 0.5f);
    EXPECT_EQ(c.negativeThreshold, 0.35f);
    EXPECT_EQ(c.redemptionFrames, 8);
    EXPECT_EQ(c.minSpeechFrames, 3);
    EXPECT_EQ(c.paddingFrames, 3);
    EXPECT_EQ(c.targetChunkFrames, 157);
    EXPECT_EQ(c.splitLongSegmentFrames, 313);
    EXPECT_EQ(c.maxChunkFrames, 390);
    EXPECT_EQ(c.maxPendingAgeFrames, 469);
}

// Three quiet, three speech and eight quiet frames end a segment at frame 13. Three lead-in
// frames, the speech and the first three of the eight quiet frames are kept, which is 0..8. Its
// age counts from frame 13, so 469 more pushes release it at 482, while 468 leave it pending.
TEST(SpeechChunker, SegmentsPendingAndRelease) {
    // With 97 speech and 8 quiet frames, 0..99 is pending, 100 frames. The next segment is
    // 102..401, 300 frames. Together they would pass 390, so the pending part goes first and the
    // 300, being over the target of 157, follow in the same push. Two segments of 80 frames make
    // 160 and go out joined. A 0.4 frame takes a place without being counted: frames 6 to 14 hold
    // eight quiet ones, and leaving out the last five keeps 0..9.
    const std::vector<Case> cases = {
        {"only quiet frames release nothing and keep the last three as lead-in",
         {push(quiet, 20)}, {}, false, {{17, 19}}},
        {"one speech frame is too little: dropped, the newest dropped quiet frames become the lead-in",
         {push(quiet, 3), push(speech, 1), push(quiet, 8), flushStep}, {}, false, {}},
        {"the lead-in after a discarded segment",
         {push(quiet, 3), push(speech, 1), push(quiet, 8)}, {}, false, {{9, 11}}},
        {"three speech frames wait in pending and age out after 469 more pushes",
         {push(quiet, 3), push(speech, 3), push(quiet, 8), push(quiet, 469)}, {{482, {{0, 8}}}}, false,
         {{480, 482}}},
        {"468 pushes are not yet old enough",
         {push(quiet, 3), push(speech, 3), push(quiet, 8), push(quiet, 468)}, {}, false, {{479, 481}}},
        {"a probability between the thresholds neither counts nor resets the quiet run",
         {push(quiet, 3), push(speech, 3), push(quiet, 7), push(0.4f, 1)}, {}, true, {}, 7},
        {"...so seven quiet, one 0.4 and one quiet frame end the segment on the ninth",
         {push(quiet, 3), push(speech, 3), push(quiet, 7), push(0.4f, 1), push(quiet, 1), flushStep},
         {{atFlush, {{0, 9}}}}, false, {}},
        {"a speech frame inside the quiet run starts the count again",
         {push(speech, 3), push(quiet, 7), push(speech, 1), push(quiet, 7)}, {}, true, {}, 7},
        {"continuous speech is split at 390 frames, lead-in included",
         {push(quiet, 3), push(speech, 800), flushStep},
         {{389, {{0, 389}}}, {779, {{390, 779}}}, {atFlush, {{780, 802}}}}, false, {}},
        {"a long segment is split at its first quiet frame from 313 frames on",
         {push(speech, 311), push(quiet, 1), push(speech, 1), push(quiet, 1)}, {{313, {{0, 313}}}}, true, {}},
        {"a quiet frame that makes the 313th frame splits",
         {push(speech, 312), push(quiet, 1)}, {{312, {{0, 312}}}}, true, {}},
        {"a frame between the thresholds does not split a long segment",
         {push(speech, 320), push(0.4f, 1)}, {}, true, {}},
        {"pending audio that would overflow 390 frames goes first, the new segment on its own",
         {push(speech, 97), push(quiet, 8), push(speech, 294), push(quiet, 8)},
         {{406, {{0, 99}}}, {406, {{102, 401}}}}, false, {{404, 406}}},
        {"a segment of 157 frames or more is released as soon as it ends",
         {push(speech, 160), push(quiet, 8)}, {{167, {{0, 162}}}}, false, {{165, 167}}},
        {"finished segments gather until the target and are joined without their quiet gaps",
         {push(speech, 77), push(quiet, 8), push(speech, 74), push(quiet, 8)},
         {{166, {{0, 79}, {82, 161}}}}, false, {{164, 166}}},
        {"flush joins what is pending with the segment that ends",
         {push(quiet, 3), push(speech, 3), push(quiet, 8), push(speech, 3), push(quiet, 8), flushStep},
         {{atFlush, {{0, 8}, {11, 19}}}}, false, {}},
        {"pending audio does not age out while a segment is open, only when it ends",
         {push(quiet, 3), push(speech, 3), push(quiet, 8), push(quiet, 460), push(speech, 20), push(quiet, 8)},
         {{501, {{0, 8}, {471, 496}}}}, false, {{499, 501}}},
        {"flush in a segment of two speech frames drops it and still releases pending",
         {push(quiet, 3), push(speech, 3), push(quiet, 8), push(speech, 2), flushStep}, {{atFlush, {{0, 8}}}},
         false, {}},
        {"flush right after a split keeps the continuation without new speech",
         {push(speech, 390), push(quiet, 2), flushStep}, {{389, {{0, 389}}}, {atFlush, {{390, 391}}}}, false, {}},
        {"flush can release two chunks: pending that would overflow, then the segment",
         {push(speech, 97), push(quiet, 8), push(speech, 300), flushStep},
         {{atFlush, {{0, 99}}}, {atFlush, {{102, 404}}}}, false, {}},
        {"reset drops pending audio without releasing it",
         {push(quiet, 3), push(speech, 3), push(quiet, 8), resetStep, push(quiet, 469), flushStep}, {}, false, {}},
        {"reset drops an open segment and the lead-in",
         {push(quiet, 3), push(speech, 5), resetStep}, {}, false, {}},
    };
    // Each case gets its own chunker, and a failed assertion in runCase returns from that function
    // only, so the remaining cases still run.
    for (const Case& c : cases) runCase(c);
}

TEST(SpeechChunker, QuietStretchesNeverReachAChunk) {
    // Speech bursts of 10 frames with 20 quiet frames between: each chunk holds the 3 lead-in frames, the
    // burst and a 3-frame tail, never more of the quiet.
    SpeechChunker chunker;
    // Chunks are collected across all pushes, since one chunk can hold several bursts: a burst
    // with its lead-in and tail is 16 frames, so ten of them, 160 frames, reach the target of 157.
    std::vector<SpeechChunker::Chunk> chunks;
    int n = 0;
    for (int burst = 0; burst < 40; ++burst) {
        for (int k = 0; k < 20; ++k, ++n) {
            for (auto& c : chunker.push(frameNumbered(n), quiet)) chunks.push_back(std::move(c));
        }
        for (int k = 0; k < 10; ++k, ++n) {
            for (auto& c : chunker.push(frameNumbered(n), speech)) chunks.push_back(std::move(c));
        }
    }
    for (auto& c : chunker.flush()) chunks.push_back(std::move(c));
    Ranges all;
    for (const auto& chunk : chunks) {
        for (const auto& r : framesIn(chunk)) all.push_back(r);
    }
    // Neighbouring bursts cannot merge into one range: the first ends at frame 32 and the second
    // starts at 47. That makes one range per burst, and the loop below relies on it.
    ASSERT_EQ(all.size(), 40u);
    for (int burst = 0; burst < 40; ++burst) {
        // Burst 1 has its speech at 50 to 59, so it is expected as 47..62.
        const int first = burst * 30 + 17;  // three lead-in frames before the burst at 20
        const int last = burst == 39 ? first + 12 : first + 15;  // the flush ends the last burst without a tail
        EXPECT_EQ(all[burst], std::make_pair(first, last)) << "burst " << burst;
    }
}

TEST(SpeechChunker, ChunksStayWithinTheMaximumWhateverTheProbabilities) {
    // The fixed seed makes the generator repeat the same sequence on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> p(0.0f, 1.0f);
    // A run may be longer than the 390-frame maximum, so a segment can be forced to split within a
    // single run.
    std::uniform_int_distribution<int> runLength(1, 400);
    SpeechChunker chunker;
    const std::size_t maximum = 390u * frameSize;
    std::size_t released = 0;
    std::size_t pushed = 0;
    int n = 0;
    for (int run = 0; run < 300; ++run) {
        const float probability = p(rng);
        for (int k = runLength(rng); k > 0; --k, ++n) {
            // A sample is an int16_t and there can be up to 120000 frames, so the number wraps at
            // 30000 to stay in range. Only sizes are checked here, so repeated numbers do no harm.
            for (const auto& chunk : chunker.push(frameNumbered(n % 30000), probability)) {
                EXPECT_LE(chunk.size(), maximum);
                EXPECT_FALSE(chunk.empty());
                released += chunk.size();
            }
            pushed += frameSize;
        }
    }
    for (const auto& chunk : chunker.flush()) released += chunk.size();
    // Quiet may be dropped, but lead-in frames handed out twice could push the total above what
    // went in.
    EXPECT_LE(released, pushed);
    EXPECT_GT(released, 0u);
    // After a flush nothing may be left over, neither an open segment nor pending samples.
    EXPECT_FALSE(chunker.inSegment());
    EXPECT_EQ(chunker.pendingSamples(), 0u);
}

TEST(SpeechChunker, FramesOfAnyLengthAreJoinedAsTheyCame) {
    // Empty and odd-length frames count as frames; their samples go through untouched.
    SpeechChunker chunker;
    // The samples count up from 1 over all the frames, so a lost, repeated or swapped sample
    // breaks the comparison.
    std::vector<int16_t> expected;
    auto feed = [&](std::size_t length, float probability, bool kept) {
        SpeechChunker::Frame f(length);
        for (std::size_t i = 0; i < length; ++i) f[i] = static_cast<int16_t>(expected.size() + i + 1);
        // Appended only once the frame is filled, because the numbering above starts from the size
        // reached so far.
        if (kept) expected.insert(expected.end(), f.begin(), f.end());
        return chunker.push(f, probability);
    };
    // The empty frame is needed to reach the minimum of three speech frames; the other two are
    // 1023 and 1 samples long.
    EXPECT_TRUE(feed(0, speech, true).empty());
    EXPECT_TRUE(feed(1023, speech, true).empty());
    EXPECT_TRUE(feed(1, speech, true).empty());
    EXPECT_TRUE(feed(1025, quiet, true).empty());
    const auto chunks = chunker.flush();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], expected);

    // A segment of empty frames only adds nothing to pending.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(chunker.push({}, speech).empty());
    // Five speech frames pass the minimum count, but they hold no samples, and an empty chunk must
    // not be released.
    EXPECT_TRUE(chunker.flush().empty());
}

TEST(SpeechChunker, NotANumberIsNeitherSpeechNorQuiet) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    SpeechChunker chunker;
    // A comparison with NaN is false whichever threshold it meets, so the frame opens no segment
    // and is kept as lead-in.
    chunker.push(frameNumbered(0), nan);
    EXPECT_FALSE(chunker.inSegment());
    EXPECT_EQ(chunker.leadInFrames(), 1u);
    for (int i = 1; i <= 3; ++i) chunker.push(frameNumbered(i), speech);
    // Ten NaN frames are more than the eight quiet ones that would end a segment, yet the segment
    // must stay open.
    for (int i = 4; i <= 13; ++i) chunker.push(frameNumbered(i), nan);
    EXPECT_TRUE(chunker.inSegment());
    EXPECT_EQ(chunker.quietRun(), 0);
    const auto chunks = chunker.flush();
    ASSERT_EQ(chunks.size(), 1u);
    // Frame 0 comes from the lead-in, and the NaN frames at the end are kept in full because none
    // of them counted as quiet.
    EXPECT_EQ(show(framesIn(chunks[0])), "[0..13]");
}
