#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include "Services/Audio/VoiceProcessor.h"

using namespace pill;

namespace {

// An engine that passes capture frames through and remembers what it was given.
class RecordingEngine final : public AecEngine {
public:
    std::vector<std::vector<float>>* render;
    std::vector<std::vector<float>>* capture;
    int analyzeRender(const float* f) override {
        render->emplace_back(f, f + kFrameSamples);
        return 0;
    }
    int processCapture(float* f) override {
        capture->emplace_back(f, f + kFrameSamples);
        return 0;
    }
    nubo_aec_stats stats() const override { return {}; }
};

struct Harness {
    std::vector<std::vector<float>> render, capture;
    std::unique_ptr<VoiceProcessor> processor;
    Harness(size_t hold, size_t maxBlock = 4000) {
        auto engine = std::make_unique<RecordingEngine>();
        engine->render = &render;
        engine->capture = &capture;
        // These cases take a cushion of 40% of the hold.
        processor = std::make_unique<VoiceProcessor>(std::move(engine), hold, hold * 2 / 5, maxBlock);
    }
};

}  // namespace

TEST(VoiceProcessor, OutputIsTheInputDelayedByTheHoldAndOneFrame) {
    Harness h(320);
    std::vector<int16_t> all;
    int16_t next = 1;
    // Odd block sizes, as the server delivers them.
    for (size_t size : {7u, 160u, 333u, 2u, 500u, 161u}) {
        std::vector<int16_t> in(size), out(size);
        for (auto& s : in) s = next++;
        ASSERT_TRUE(h.processor->process(in, out));
        all.insert(all.end(), out.begin(), out.end());
    }
    for (size_t i = 0; i < all.size(); ++i) {
        const int expected = i < 320 + 160 ? 0 : int(i) - (320 + 160) + 1;
        ASSERT_EQ(all[i], expected) << "at " << i;
    }
}

TEST(VoiceProcessor, PairsOneReferenceFramePerMicrophoneFrameFromACushion) {
    Harness h(800);  // cushion: 320 samples
    std::vector<int16_t> in(160), out(160);
    std::vector<float> reference(160);
    // No reference yet: zero frames beside the microphone.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(h.processor->process(in, out));
    ASSERT_EQ(h.render.size(), h.capture.size());
    for (const auto& frame : h.render) EXPECT_EQ(frame, std::vector<float>(160, 0.0f));
    // One frame queued is below the cushion: still zeros; two frames reach it and pairing starts in order.
    std::fill(reference.begin(), reference.end(), 0.25f);
    h.processor->addReference(reference.data(), 160);
    ASSERT_TRUE(h.processor->process(in, out));
    EXPECT_EQ(h.render.back(), std::vector<float>(160, 0.0f));
    std::fill(reference.begin(), reference.end(), 0.5f);
    h.processor->addReference(reference.data(), 160);
    ASSERT_TRUE(h.processor->process(in, out));
    EXPECT_EQ(h.render.back(), std::vector<float>(160, 0.25f));
    for (int i = 0; i < 3; ++i) {
        std::fill(reference.begin(), reference.end(), 0.1f * i);
        h.processor->addReference(reference.data(), 160);
        ASSERT_TRUE(h.processor->process(in, out));
    }
    EXPECT_EQ(h.render.back(), std::vector<float>(160, 0.1f));  // one cushion frame behind the newest
    EXPECT_EQ(h.render.size(), h.capture.size());
    EXPECT_EQ(h.processor->droppedReference(), 0u);
}

// A busy machine may hand over the reference several hundred milliseconds before the microphone: it
// queues and is paired in order. Only a backlog past the hold, the cushion and the burst allowance (the
// microphone lost audio) is cut back to the cushion.
TEST(VoiceProcessor, AReferenceBurstAheadIsPairedInOrderAndOnlyARunawayBacklogIsCutBack) {
    constexpr size_t hold = 800, cushion = 320;
    constexpr size_t limit = hold + cushion + VoiceProcessor::burstAllowanceSamples;
    struct Case {
        size_t burst;
        size_t dropped;
    };
    for (const Case c : {Case{2000, 0}, Case{7000, 0}, Case{limit, 0}, Case{limit + 160, limit + 160 - cushion}}) {
        SCOPED_TRACE(c.burst);
        Harness h(hold);
        std::vector<float> burst(c.burst);
        for (size_t i = 0; i < burst.size(); ++i) burst[i] = float(i / 160 + 1) / 1000.0f;
        h.processor->addReference(burst.data(), burst.size());
        std::vector<int16_t> in(960), out(960);  // the hold plus one frame: one frame is processed
        ASSERT_TRUE(h.processor->process(in, out));
        EXPECT_EQ(h.processor->droppedReference(), c.dropped);
        ASSERT_EQ(h.render.size(), 1u);
        // Kept: the first frame of the burst beside the first microphone frame. Cut back: the cushion's.
        const size_t first = c.dropped == 0 ? 0 : c.burst - cushion;
        EXPECT_EQ(h.render[0][0], burst[first]);
    }
}

TEST(VoiceProcessor, RefusesBlocksLargerThanItsBuffers) {
    Harness h(160, 1000);
    std::vector<int16_t> in(1001), out(1001);
    EXPECT_FALSE(h.processor->process(in, out));
    std::vector<int16_t> shortOut(10);
    EXPECT_FALSE(h.processor->process(std::span<const int16_t>(in.data(), 20), shortOut));
}

// A busy machine holds the reference up for longer than the cushion covers, then lets it catch up.
// The microphone frames of that moment get zeros beside them, but every other frame keeps the reference it
// was paired with before: the echo stays where the canceller found it. That holds for a stall within the
// hold and for one of several hundred milliseconds beyond it.
TEST(VoiceProcessor, AReferenceThatComesLateLeavesEveryOtherFrameBesideItsOwnReference) {
    for (const int stallFrames : {10, 60}) {  // 1600 and 9600 samples, against a hold of 800
        SCOPED_TRACE(stallFrames);
        Harness h(800);  // cushion: 320 samples, two frames
        std::vector<int16_t> in(160), out(160);
        auto referenceFrame = [&](int r) {
            std::vector<float> frame(160, 0.001f * float(r + 1));
            h.processor->addReference(frame.data(), frame.size());
        };
        int r = 0;
        for (; r < 20; ++r) {
            referenceFrame(r);
            ASSERT_TRUE(h.processor->process(in, out));
        }
        // Longer than the reference queued at that moment covers.
        for (int stalled = 0; stalled < stallFrames; ++stalled) ASSERT_TRUE(h.processor->process(in, out));
        // It catches up two frames at a time.
        for (int late = 0; late < stallFrames; ++late) {
            referenceFrame(r++);
            referenceFrame(r++);
            ASSERT_TRUE(h.processor->process(in, out));
        }
        for (const int end = r + 40; r < end; ++r) {
            referenceFrame(r);
            ASSERT_TRUE(h.processor->process(in, out));
        }

        // Reference frame r sits beside the same microphone frame, r + offset, all along.
        std::set<long> offsets;
        size_t zerosAfterStart = 0;
        bool started = false;
        for (size_t m = 0; m < h.render.size(); ++m) {
            const float v = h.render[m][0];
            if (v == 0.0f) {
                zerosAfterStart += started ? 1 : 0;
                continue;
            }
            started = true;
            offsets.insert(long(m) - std::lround(v / 0.001f - 1));
        }
        EXPECT_EQ(offsets.size(), 1u);
        EXPECT_GT(zerosAfterStart, 0u) << "the stall outlasted the queued reference";
    }
}

// Both streams come in 100 ms bursts, at any phase against each other; the reference may start some time
// after the microphone (an output's monitor can take a while to deliver), and now and then a burst of
// reference is held up for another 100 ms and comes with the next. With the processor's own hold and
// cushion every microphone frame keeps one reference frame beside it all along, never zeros once pairing
// has started, and that reference was never captured after the microphone frame.
TEST(VoiceProcessor, HundredMillisecondBurstsOfBothStreamsPairInOrder) {
    constexpr int burstFrames = 10;  // 100 ms
    constexpr int ticks = 400;       // 10 ms each: four seconds
    struct Case {
        int micPhase;
        int referencePhase;
        int referenceStart;  // the first tick the reference stream captures
        int heldUpBurst;     // this reference burst comes 100 ms late, with the next one; -1: none
    };
    std::vector<Case> cases;
    for (int mic : {0, 7}) {  // with every phase of the reference: every phase of one against the other
        for (int reference = 0; reference < burstFrames; ++reference) {
            for (int start : {0, 12, 35}) {
                cases.push_back({mic, reference, start, -1});
                cases.push_back({mic, reference, start, 20});
            }
        }
    }
    std::set<long> allLeads;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mic phase " << c.micPhase << " reference phase " << c.referencePhase
                                          << " reference start " << c.referenceStart << " held-up burst "
                                          << c.heldUpBurst);
        std::vector<std::vector<float>> render, capture;
        auto engine = std::make_unique<RecordingEngine>();
        engine->render = &render;
        engine->capture = &capture;
        VoiceProcessor processor(std::move(engine), VoiceProcessor::defaultHoldSamples,
                                 VoiceProcessor::defaultCushionSamples, 4000);
        // Frame f of either stream is captured in tick f and carries f + 1 in every sample.
        std::vector<float> referenceBurst;
        std::vector<int16_t> micBurst, out;
        int referenceBursts = 0;
        for (int tick = 0; tick < ticks; ++tick) {
            if (tick > c.referenceStart && (tick - c.referencePhase) % burstFrames == 0) {
                // Delivered: the frames captured since the last burst; a held-up burst waits for the next.
                if (referenceBursts++ != c.heldUpBurst) {
                    processor.addReference(referenceBurst.data(), referenceBurst.size());
                    referenceBurst.clear();
                }
            }
            if (tick >= burstFrames && (tick - c.micPhase) % burstFrames == 0) {
                out.resize(micBurst.size());
                ASSERT_TRUE(processor.process(micBurst, out));
                micBurst.clear();
            }
            if (tick >= c.referenceStart) {
                referenceBurst.insert(referenceBurst.end(), VoiceProcessor::frameSamples, 0.001f * float(tick + 1));
            }
            micBurst.insert(micBurst.end(), VoiceProcessor::frameSamples, int16_t(tick + 1));
        }

        ASSERT_EQ(render.size(), capture.size());
        std::set<long> leads;
        size_t zerosAfterStart = 0;
        bool started = false;
        for (size_t m = 0; m < render.size(); ++m) {
            if (render[m][0] == 0.0f) {
                zerosAfterStart += started ? 1 : 0;
                continue;
            }
            started = true;
            const long referenceFrame = std::lround(render[m][0] / 0.001f) - 1;
            const long micFrame = std::lround(capture[m][0] * 32768.0f) - 1;
            leads.insert(referenceFrame - micFrame);
        }
        ASSERT_TRUE(started);
        EXPECT_EQ(zerosAfterStart, 0u);
        ASSERT_EQ(leads.size(), 1u);
        EXPECT_GE(*leads.begin(), 0);
        allLeads.insert(*leads.begin());
    }
    std::printf("reference leads its microphone frame by %ld to %ld frames\n", *allLeads.begin(), *allLeads.rbegin());
}
