#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "Services/Audio/VoiceProcessor.h"
#include "support/CaptureTimeline.h"

using namespace pill;

namespace {

// An engine that passes capture frames through, `latency` samples late as AEC3 hands them back, and
// remembers what it was given.
class RecordingEngine final : public AecEngine {
public:
    explicit RecordingEngine(std::size_t latency) : latency_(latency), held_(latency, 0.0f) {}
    std::vector<std::vector<float>>* render;
    std::vector<std::vector<float>>* capture;
    int analyzeRender(const float* f) override {
        render->emplace_back(f, f + kFrameSamples);
        return 0;
    }
    int processCapture(float* f) override {
        capture->emplace_back(f, f + kFrameSamples);
        held_.insert(held_.end(), f, f + kFrameSamples);
        std::copy_n(held_.begin(), kFrameSamples, f);
        held_.erase(held_.begin(), held_.begin() + kFrameSamples);
        return 0;
    }
    nubo_aec_stats stats() const override { return {}; }
    std::size_t latencySamples() const override { return latency_; }

private:
    std::size_t latency_;
    std::vector<float> held_;  // the newest `latency_` samples given, not handed back yet
};

struct Harness {
    std::vector<std::vector<float>> render, capture;
    std::unique_ptr<VoiceProcessor> processor;
    // These cases take a cushion of 40% of the hold.
    Harness(size_t hold, size_t maxBlock = 4000) : Harness(hold, hold * 2 / 5, maxBlock) {}
    Harness(size_t hold, size_t cushion, size_t maxBlock, size_t engineLatency = 0) {
        auto engine = std::make_unique<RecordingEngine>(engineLatency);
        engine->render = &render;
        engine->capture = &capture;
        processor = std::make_unique<VoiceProcessor>(std::move(engine), hold, cushion, maxBlock);
    }
};

}  // namespace

// The engine's own latency comes on top: AEC3 hands each frame back 128 samples late, 224 with the noise
// suppressor.
TEST(VoiceProcessor, OutputIsTheInputDelayedByTheHoldAndOneFrame) {
    for (size_t latency : {0u, 128u, 224u}) {
        SCOPED_TRACE("engine latency " + std::to_string(latency));
        Harness h(320, 320 * 2 / 5, 4000, latency);
        std::vector<int16_t> all;
        int16_t next = 1;
        // Odd block sizes, as the server delivers them.
        for (size_t size : {7u, 160u, 333u, 2u, 500u, 161u}) {
            std::vector<int16_t> in(size), out(size);
            for (auto& s : in) s = next++;
            ASSERT_TRUE(h.processor->process(in, out));
            all.insert(all.end(), out.begin(), out.end());
        }
        const size_t delay = 320 + 160 + latency;
        for (size_t i = 0; i < all.size(); ++i) {
            const int expected = i < delay ? 0 : int(i - delay) + 1;
            ASSERT_EQ(all[i], expected) << "at " << i;
        }
        // What the recorder is told of the delay is the delay.
        EXPECT_EQ(h.processor->delaySamples(), delay);
    }
}

// A recording that stops or pauses gets the microphone's last held samples at once, those the engine still
// holds included, and what comes after starts as from a new processor: the hold's silence first, reference
// queued before the release unused.
TEST(VoiceProcessor, ReleasingTheHoldHandsOutEveryHeldSampleAndStartsOver) {
    for (size_t latency : {0u, 128u, 224u}) {
        SCOPED_TRACE("engine latency " + std::to_string(latency));
        Harness h(320, 320 * 2 / 5, 4000, latency);  // cushion: one frame
        const size_t delay = 320 + 160 + latency;
        std::vector<int16_t> given, all;
        int16_t next = 1;
        auto feed = [&](std::initializer_list<size_t> sizes) {
            for (size_t size : sizes) {
                std::vector<int16_t> in(size), out(size);
                for (auto& s : in) s = next++;
                ASSERT_TRUE(h.processor->process(in, out));
                given.insert(given.end(), in.begin(), in.end());
                all.insert(all.end(), out.begin(), out.end());
            }
        };
        std::vector<int16_t> held(h.processor->delaySamples());
        ASSERT_EQ(held.size(), delay);
        EXPECT_EQ(h.processor->releaseHeld(held), 0u) << "a processor that took nothing in holds nothing";
        std::vector<float> before(2000, 0.25f);
        h.processor->addReference(before.data(), before.size());
        feed({7u, 160u, 333u, 2u, 500u, 161u});
        std::vector<int16_t> wrong(100);
        EXPECT_EQ(h.processor->releaseHeld(wrong), 0u);
        ASSERT_EQ(h.processor->releaseHeld(held), delay);
        all.insert(all.end(), held.begin(), held.end());
        ASSERT_EQ(all.size(), given.size() + delay);
        for (size_t i = 0; i < given.size(); ++i) ASSERT_EQ(all[delay + i], given[i]) << "every sample given, in order";

        const size_t framesBefore = h.capture.size();
        std::vector<float> after(2000, 0.5f);
        h.processor->addReference(after.data(), after.size());
        all.clear();
        const size_t resumedAt = given.size();
        feed({640u, 333u});
        for (size_t i = 0; i < all.size(); ++i) {
            const int expected = i < delay ? 0 : given[resumedAt + i - delay];
            ASSERT_EQ(all[i], expected) << "at " << i << " after the release";
        }
        ASSERT_GT(h.render.size(), framesBefore);
        for (size_t f = framesBefore; f < h.render.size(); ++f) {
            EXPECT_EQ(h.render[f][0], 0.5f) << "frame " << f - framesBefore << " is paired with reference from after it";
        }

        // Fewer samples than the hold since the last release: only those are the microphone's, at the end.
        ASSERT_EQ(h.processor->releaseHeld(held), delay);
        feed({100u});
        ASSERT_EQ(h.processor->releaseHeld(held), 100u);
        EXPECT_TRUE(std::equal(held.end() - 100, held.end(), given.end() - 100));
        EXPECT_EQ(h.processor->releaseHeld(held), 0u) << "released already";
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

// Without arrival times: both streams come in 100 ms bursts, at any phase against each other; the
// reference may start some time after the microphone (an output's monitor can take a while to deliver),
// and now and then a burst of reference is held up for another 100 ms and comes with the next. With the
// processor's own hold and cushion every microphone frame keeps one reference frame beside it all along,
// never zeros once pairing has started, and that reference was never captured before the microphone frame.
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
        Harness h(VoiceProcessor::defaultHoldSamples, VoiceProcessor::defaultCushionSamples, 4000);
        VoiceProcessor& processor = *h.processor;
        const auto& render = h.render;
        const auto& capture = h.capture;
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

namespace {

// Feeds both streams up to `endMs` as the processor receives them on the connection's thread, in the
// order they arrive with their arrival times. The microphone's bursts are handed in 100 ms blocks, as the
// capture converts them, the last with the burst's arrival time. Microphone sample k carries its frame's
// number k / 160 + 1, reference sample r carries (r + 1) / 2^24: both come through the recording engine
// unchanged.
void feed(const test::CaptureTimeline& streams, VoiceProcessor& processor, long endMs) {
    const long micFragment = streams.mic.fragment, referenceFragment = streams.reference.fragment;
    for (const test::CaptureTimeline::Arrival& a : streams.arrivals(endMs)) {
        if (a.reference) {
            std::vector<float> burst(referenceFragment);
            for (long i = 0; i < referenceFragment; ++i)
                burst[i] = float(a.fragment * referenceFragment + i + 1) / 16777216.0f;
            processor.addReference(burst.data(), burst.size(), a.stampMs);
        } else {
            for (long from = 0; from < micFragment; from += 1600) {
                const long count = std::min(1600L, micFragment - from);
                std::vector<int16_t> in(count), out(count);
                for (long i = 0; i < count; ++i) in[i] = int16_t((a.fragment * micFragment + from + i) / 160 + 1);
                const bool last = from + count == micFragment;
                ASSERT_TRUE(processor.process(in, out, last ? std::optional<long>(a.stampMs) : std::nullopt));
            }
        }
    }
}

struct Pairing {
    long micFrameStart;  // the microphone frame's first sample
    long reference;      // the first reference sample beside it, -1 for zeros
    bool whole;          // the reference frame is 160 consecutive samples
};

std::vector<Pairing> pairings(const std::vector<std::vector<float>>& render,
                              const std::vector<std::vector<float>>& capture) {
    std::vector<Pairing> out;
    for (size_t m = 0; m < render.size(); ++m) {
        const long micFrame = std::lround(capture[m][0] * 32768.0f) - 1;
        const long first = std::lround(double(render[m][0]) * 16777216.0) - 1;
        const long last = std::lround(double(render[m][159]) * 16777216.0) - 1;
        out.push_back({micFrame * 160, first, first < 0 || last == first + 159});
    }
    return out;
}

// What a processor with its own hold and cushion paired, fed with both streams up to `endMs`.
std::vector<Pairing> pairedBy(const test::CaptureTimeline& streams, long endMs) {
    Harness h(VoiceProcessor::defaultHoldSamples, VoiceProcessor::defaultCushionSamples, 4000);
    feed(streams, *h.processor, endMs);
    return pairings(h.render, h.capture);
}

// Microphone frames paired with zeros after the first one paired with reference; none when none was.
std::optional<size_t> zerosAfterStart(const std::vector<Pairing>& all) {
    const auto first = std::find_if(all.begin(), all.end(), [](const Pairing& p) { return p.reference >= 0; });
    if (first == all.end()) return std::nullopt;
    return static_cast<size_t>(std::count_if(first, all.end(), [](const Pairing& p) { return p.reference < 0; }));
}

}  // namespace

// With arrival times the pairing no longer depends on how the bursts fall: beside every microphone frame
// the canceller gets the reference captured the lead after it, for 100 and 200 ms bursts in any phase, a
// reference that begins later than the microphone, and deliveries that come late now and then. Frames
// captured before the reference began get zeros, and once pairing has begun no frame does.
TEST(VoiceProcessor, BurstsWithArrivalTimesPairEachMicrophoneFrameWithTheReferenceCapturedTheLeadAfterIt) {
    const auto onTime = [](long) { return 3L; };
    const auto jitter = [](long f) { return 3L + (f % 7 == 3 ? 45L : (f * 13) % 11); };
    const auto heldUp = [](long late) { return [late](long f) { return f == 10 ? 3L + late : 3L; }; };
    struct Case {
        const char* what;
        long micStart, micFragment, referenceStart, referenceFragment;
        std::function<long(long)> micDelivery, referenceDelivery;
    };
    const std::vector<Case> cases = {
        {"in step, 200 ms", 0, 3200, 0, 3200, onTime, onTime},
        {"reference 90 ms later", 0, 3200, 90, 3200, onTime, onTime},
        {"reference 170 ms later", 0, 3200, 170, 3200, onTime, onTime},
        {"microphone 60 ms later", 60, 3200, 0, 3200, onTime, onTime},
        {"reference begins 350 ms later", 0, 3200, 350, 3200, onTime, onTime},
        {"reference begins 900 ms later", 40, 3200, 940, 3200, onTime, onTime},
        {"100 ms bursts", 0, 1600, 30, 1600, onTime, onTime},
        {"100 ms microphone, 200 ms reference", 0, 1600, 130, 3200, onTime, onTime},
        {"200 ms microphone, 100 ms reference", 70, 3200, 0, 1600, onTime, onTime},
        {"jitter on both", 0, 3200, 110, 3200, jitter, jitter},
        {"reference held up 150 ms", 0, 3200, 190, 3200, onTime, heldUp(150)},
        {"microphone held up 250 ms", 0, 3200, 50, 3200, heldUp(250), onTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::CaptureTimeline streams;
        streams.mic = {c.micStart, c.micFragment, c.micDelivery};
        streams.reference = {c.referenceStart, c.referenceFragment, c.referenceDelivery};
        const auto all = pairedBy(streams, 5000);

        ASSERT_GT(all.size(), 250u);
        size_t misplaced = 0;
        for (const Pairing& p : all) {
            EXPECT_TRUE(p.whole) << "frame " << p.micFrameStart;
            if (p.reference < 0) {
                // Zeros only beside frames captured before the reference began.
                EXPECT_LT(streams.referenceAfter(p.micFrameStart, ReferenceLead::kTarget), 0)
                    << "frame " << p.micFrameStart;
            } else {
                misplaced += streams.leadOf(p.micFrameStart, p.reference) != ReferenceLead::kTarget;
            }
        }
        EXPECT_EQ(zerosAfterStart(all), std::optional<size_t>(0));
        EXPECT_EQ(misplaced, 0u);
    }
}

// A reference held up for longer than the hold allows leaves zeros beside the frames it came too late for,
// and the others keep the reference the clocks put beside them. A stream that pauses (its count goes on
// where it stopped, its capture does not) moves the pairing's lead by the pause: within the lead's bounds
// that stands, beyond them the pairing is seated afresh with the lead once the clocks have learnt of the
// pause, instead of pairing every later frame a whole pause away from its echo (or after it).
TEST(VoiceProcessor, WithArrivalTimesAPauseOfEitherStreamIsSeatedAfreshWhenItMovesTheLeadTooFar) {
    constexpr long lead = ReferenceLead::kTarget;
    struct Case {
        const char* what;
        long referenceLateMs;   // the reference's fragment 10 comes this much late
        long micPauseMs;        // the microphone's capture pauses this long at 2 s
        long referencePauseMs;  // the reference's capture pauses this long at 2 s
        bool zeros;             // some frames after the start get zeros
        long finalLead;         // the lead at the end, in samples
    };
    for (const Case& c : {Case{"reference held up 450 ms", 450, 0, 0, true, lead},
                          Case{"reference pauses 300 ms: the lead grows to 400 ms and stands", 0, 0, 300, false,
                               lead + 300 * 16},
                          Case{"reference pauses 1.2 s", 0, 0, 1200, true, lead},
                          Case{"reference pauses 3 s", 0, 0, 3000, true, lead},
                          Case{"microphone pauses 60 ms: the lead shrinks to 40 ms and stands", 0, 60, 0, false,
                               lead - 60 * 16},
                          Case{"microphone pauses 300 ms", 0, 300, 0, false, lead},
                          Case{"microphone pauses 1.2 s", 0, 1200, 0, false, lead}}) {
        SCOPED_TRACE(c.what);
        test::CaptureTimeline streams;
        streams.mic.startMs = 0;
        streams.reference.startMs = 80;
        streams.reference.delivery = [late = c.referenceLateMs](long f) { return f == 10 ? 3L + late : 3L; };
        if (c.micPauseMs) streams.mic.pauseAtMs = 2000, streams.mic.pauseMs = c.micPauseMs;
        if (c.referencePauseMs) streams.reference.pauseAtMs = 2000, streams.reference.pauseMs = c.referencePauseMs;
        const auto all = pairedBy(streams, 9000);

        ASSERT_GT(all.size(), 500u);
        for (const Pairing& p : all) {
            if (p.reference < 0) continue;
            const long captured = streams.mic.capturedAt(p.micFrameStart) / 16;
            const long l = streams.leadOf(p.micFrameStart, p.reference);
            if (captured + (lead + long(VoiceProcessor::defaultHoldSamples)) / 16 < 2000) {
                EXPECT_EQ(l, lead) << "frame " << p.micFrameStart;
            } else if (captured > 2000 + c.micPauseMs + c.referencePauseMs + 2500) {
                // Once the clocks have learnt of the pause (eight bursts at most), within the bounds.
                EXPECT_GE(l, ReferenceLead::kMinimum) << "frame " << p.micFrameStart;
                EXPECT_LE(l, ReferenceLead::kMaximum) << "frame " << p.micFrameStart;
            }
        }
        const auto zeros = zerosAfterStart(all);
        ASSERT_TRUE(zeros);
        EXPECT_EQ(*zeros > 0, c.zeros) << *zeros;
        // The last two seconds all keep one lead.
        for (size_t m = all.size() - 200; m < all.size(); ++m) {
            ASSERT_GE(all[m].reference, 0);
            EXPECT_EQ(streams.leadOf(all[m].micFrameStart, all[m].reference), c.finalLead)
                << "frame " << all[m].micFrameStart;
        }
    }
}

// Arrival times that contradict what has arrived (a clock far off, as if a stream had lost seconds that
// its last bursts do not show yet) seat the pairing from the cushion, as without arrival times.
TEST(VoiceProcessor, ArrivalTimesThatContradictTheStreamsFallBackToTheCushion) {
    for (const long shiftMs : {-3000L, 3000L}) {
        SCOPED_TRACE(shiftMs);
        test::CaptureTimeline streams;
        streams.mic.fragment = streams.reference.fragment = 1600;
        streams.reference.startMs = 40;
        streams.reference.stampShiftMs = shiftMs;
        const auto all = pairedBy(streams, 4000);
        std::set<long> leads;
        for (const Pairing& p : all)
            if (p.reference >= 0) leads.insert(streams.leadOf(p.micFrameStart, p.reference));
        EXPECT_EQ(zerosAfterStart(all), std::optional<size_t>(0));
        ASSERT_EQ(leads.size(), 1u);
        EXPECT_GE(*leads.begin(), 0);
    }
}

// Over the real AEC3, as the microphone capture builds it: every click said comes out once, the processor's
// delay after it, the last ones too, at a release, however few samples before it they came; and the
// processor says how late that is.
TEST(VoiceProcessor, OverAec3AReleaseHandsOutEveryClickInItsPlace) {
    std::string failure;
    auto processor = VoiceProcessor::create(&failure);
    ASSERT_TRUE(processor) << failure;
    EXPECT_EQ(processor->delaySamples(), VoiceProcessor::defaultHoldSamples + VoiceProcessor::frameSamples + 128);
    constexpr size_t kTotal = 3 * 16000;
    std::vector<int16_t> in(kTotal, 0);
    std::vector<size_t> clicks;
    for (size_t at = 40, j = 0; at < kTotal - 400; at += 2900 + (j * 37) % 90, ++j) clicks.push_back(at);
    for (size_t back : {100u, 60u, 1u}) clicks.push_back(kTotal - back);
    for (size_t at : clicks) in[at] = 16000;
    std::vector<int16_t> all;
    for (size_t at = 0; at < kTotal; at += 3200) {
        std::vector<int16_t> out(3200);
        ASSERT_TRUE(processor->process(std::span<const int16_t>(in).subspan(at, 3200), out));
        all.insert(all.end(), out.begin(), out.end());
    }
    std::vector<int16_t> held(processor->delaySamples());
    ASSERT_EQ(processor->releaseHeld(held), held.size());
    all.insert(all.end(), held.begin(), held.end());
    std::vector<size_t> heard;
    for (size_t p = 0; p < all.size(); ++p)
        if (std::abs(all[p]) > 4000) heard.push_back(p);
    ASSERT_EQ(heard.size(), clicks.size()) << "the last click came out at " << (heard.empty() ? 0 : heard.back())
                                           << " of " << all.size();
    for (size_t j = 0; j < clicks.size(); ++j) EXPECT_EQ(heard[j], clicks[j] + processor->delaySamples()) << j;
}
