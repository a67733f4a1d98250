// How the echo canceller pairs the microphone with the reference stream, over a recording stand-in for
// AEC3 (it passes frames through unchanged).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FakeAecEngine.h"
#include "FeedByArrival.h"
#include "Services/Recording/EchoCanceller.h"

using namespace pill;
using namespace pill::test;

namespace {

struct Step {
    enum Kind { reference, mic } kind;
    long count;
    int times = 1;
};

struct PairingCase {
    std::string name;
    std::vector<Step> steps;
    int64_t referenceBase;
    int64_t referenceTotal;
    std::optional<int64_t> referenceRead;
    std::size_t ringSize;
    uint64_t resyncs;
};

// A canceller that remembers where each of its streams got to, so that sample numbers continue across
// calls of run() for the same canceller (and start from 0 for every new one).
struct PairingCanceller : EchoCanceller {
    using EchoCanceller::EchoCanceller;
    long referenceNext = 0;
    long micNext = 0;
};

// Runs the steps with consecutive sample numbers in each stream; returns everything returned.
EchoCanceller::Output run(PairingCanceller& ec, const std::vector<Step>& steps) {
    long& referenceNext = ec.referenceNext;
    long& micNext = ec.micNext;
    EchoCanceller::Output all;
    for (const Step& step : steps) {
        for (int t = 0; t < step.times; ++t) {
            if (step.kind == Step::reference) {
                ec.addReference(referenceRange(referenceNext, step.count));
                referenceNext += step.count;
            } else {
                auto out = ec.process(micRange(micNext, step.count));
                micNext += step.count;
                EXPECT_EQ(out.mic.size(), static_cast<std::size_t>(step.count));
                EXPECT_EQ(out.reference.size(), static_cast<std::size_t>(step.count));
                all.mic.insert(all.mic.end(), out.mic.begin(), out.mic.end());
                all.reference.insert(all.reference.end(), out.reference.begin(), out.reference.end());
            }
        }
    }
    return all;
}

using S = Step;

// The read lag, how late the cleaned microphone and the paired reference come back, and the head start.
constexpr long kLag = EchoCanceller::kInitialReadLag;
constexpr std::size_t kMicDelay = EchoCanceller::kHeldSamples;
constexpr std::size_t kReferenceDelay = EchoCanceller::kReferenceOutputPrefill;
constexpr std::size_t kHeadStart = EchoCanceller::kMicHeadStart;

}  // namespace

TEST(EchoCancellerPairing, ReadPositionRingAndResyncs) {
    // Steady state: 2000 reference samples ahead, then both streams in 160-sample steps (read lag 4800).
    const std::vector<Step> steady = {{S::reference, 2000}, {S::mic, 160}, {S::reference, 160}, {S::mic, 160},
                                      {S::reference, 160}, {S::mic, 160}};
    auto with = [&](std::vector<Step> tail) {
        std::vector<Step> all = steady;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const std::vector<PairingCase> cases = {
        // Stays behind the (empty) reference: the read position follows the microphone.
        {"first block without reference", {{S::mic, 2048}}, 0, 0, 2048 - kLag, 0, 0},
        // The fourth block runs past the end of the empty reference: back to −6400, not counted as a resync.
        {"microphone only, many blocks", {{S::mic, 2048, 5}}, 0, 0, 2048 - kLag, 0, 0},
        // A block shorter than the read lag stays behind the (empty) reference: no resync.
        {"1024-sample block without reference", {{S::mic, 1024}}, 0, 0, 1024 - kLag, 0, 0},
        // While there is no read position the ring keeps all that came, past the largest lag, up to its
        // limit: the seat hands back what came before it.
        {"reference before any pairing", {{S::reference, 16000}}, 0, 16000, std::nullopt, 16000, 0},
        {"40000 reference before any pairing", {{S::reference, 1000, 40}}, 8000, 40000, std::nullopt, 32000, 0},
        // Pairs 1,600…8,599: ends 600 past the newest sample, so the read position resyncs.
        {"first pairing after 8000 reference", {{S::reference, 8000}, {S::mic, 7000}}, 0, 8000, 8000 - kLag, 8000, 1},
        {"steady state", steady, 0, 2320, 2000 - kLag + 480, 2320, 0},
        // 15000 more reference than microphone: the lag passes 14400 and the read position jumps.
        {"reference runs 15000 ahead", with({{S::reference, 15160}, {S::mic, 160}}), 0, 17480, 17480 - kLag,
         17480, 1},
        // Pairs −5400…−4377 (before the reference began: silence), then the ring keeps at most 32,000 samples.
        {"40000 reference after a first pairing", {{S::reference, 1000}, {S::mic, 1024}, {S::reference, 1000, 39}},
         8000, 40000, 1000 - kLag + 1024, 32000, 0},
        // The first reference after microphone-only blocks seats the read position afresh: 4800 behind it.
        {"reference starts after the microphone", {{S::mic, 640, 3}, {S::reference, 640}, {S::mic, 640}}, 0, 640,
         640 - kLag + 640, 640, 0},
        // Fewer than 4800 past the start: a lag of 4700, within bounds.
        {"100-sample block", {{S::mic, 100}}, 0, 0, 100 - kLag, 0, 0},
        // System audio stops: the blocks use up the lag, the fourth runs past the newest sample and resyncs to
        // 6400 behind it, and the fifth fits again.
        {"reference stalls", with({{S::mic, 2048, 5}}), 0, 2320, 2320 - kLag + 2048, 2320, 1},
    };
    for (const PairingCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAecLog log;
        PairingCanceller ec(fakeFactory(log));
        run(ec, c.steps);
        EXPECT_EQ(ec.referenceBase(), c.referenceBase);
        EXPECT_EQ(ec.referenceTotal(), c.referenceTotal);
        EXPECT_EQ(ec.referenceRead(), c.referenceRead);
        EXPECT_EQ(ec.ringSize(), c.ringSize);
        EXPECT_EQ(ec.resyncs(), c.resyncs);
    }
}

TEST(EchoCancellerPairing, FirstBlockComesFromThePrefillAndReturnsLater) {
    FakeAecLog log;
    PairingCanceller ec(fakeFactory(log));
    auto first = run(ec, {{S::mic, 1024}});
    EXPECT_EQ(first.mic, std::vector<float>(1024, 0.0f));
    EXPECT_EQ(first.reference, std::vector<float>(1024, 0.0f));

    // The block itself shows up exactly the microphone's delay later.
    auto rest = run(ec, {{S::mic, 1024, 8}});
    for (long i = 0; i < 8192; ++i) {
        const long input = 1024 + i - static_cast<long>(kMicDelay);
        ASSERT_EQ(rest.mic[static_cast<std::size_t>(i)], input >= 0 ? micValue(input) : 0.0f) << i;
    }
}

TEST(EchoCancellerPairing, OnlySamplesThatArrivedArePairedTheRestIsZeros) {
    FakeAecLog log;
    PairingCanceller ec(fakeFactory(log));
    ec.addReference(referenceRange(0, 16000));
    // Pairs 9,600…16,599 (6400 behind the newest): the ring holds 9,600…15,999, which land at 0…6399 of
    // the block; the last 600 have not arrived. The 9,600 before them, more than the output's opening
    // slots hold, go first, beside microphone silence.
    const EchoCanceller::Output out = ec.process(micRange(0, 7000));
    // 103 frames reached the canceller; they carried the reference in order, then the block's silence.
    ASSERT_EQ(log.render.size(), 16480u);
    for (std::size_t p = 0; p < 16480; ++p) {
        const float expected = p < 16000 ? referenceValue(static_cast<long>(p)) : 0.0f;
        ASSERT_EQ(log.render[p], expected) << p;
    }
    // The output hands them back after its opening silence.
    ASSERT_EQ(out.reference.size(), 16600u);
    for (std::size_t i = 0; i < out.reference.size(); ++i) {
        const float expected = i < kReferenceDelay ? 0.0f : referenceValue(static_cast<long>(i - kReferenceDelay));
        ASSERT_EQ(out.reference[i], expected) << i;
    }
}

TEST(EchoCancellerPairing, DelaysAndAlignmentInTheSteadyState) {
    FakeAecLog log;
    PairingCanceller ec(fakeFactory(log));
    auto out = run(ec, {{S::reference, 2000}, {S::mic, 160}, {S::reference, 1024}, {S::mic, 1024},
                        {S::reference, 1024}, {S::mic, 1024}, {S::reference, 1024}, {S::mic, 1024},
                        {S::reference, 333}, {S::mic, 333}, {S::reference, 333}, {S::mic, 333},
                        {S::reference, 333}, {S::mic, 333}, {S::reference, 1024}, {S::mic, 1024},
                        {S::reference, 1024}, {S::mic, 1024}, {S::reference, 1024}, {S::mic, 1024},
                        {S::reference, 1024}, {S::mic, 1024}, {S::reference, 1024}, {S::mic, 1024},
                        {S::reference, 1024}, {S::mic, 1024}, {S::reference, 1024}, {S::mic, 1024}});
    EXPECT_EQ(ec.resyncs(), 0u);
    const std::vector<float>& paired = log.render;  // the paired reference stream, frame by frame
    ASSERT_GT(paired.size(), kReferenceDelay + 1000u);

    // Microphone sample k is paired with reference sample k − 4400 (6400 behind the newest at the first
    // pairing), silence before the reference began.
    for (std::size_t k = 0; k < paired.size(); ++k)
        ASSERT_EQ(paired[k], k < 4400 ? 0.0f : referenceValue(static_cast<long>(k) - 4400)) << k;
    // The microphone comes back 8160 samples late, the paired reference 2688 samples late.
    for (std::size_t i = 0; i < out.mic.size(); ++i) {
        ASSERT_EQ(out.mic[i], i >= kMicDelay ? micValue(static_cast<long>(i - kMicDelay)) : 0.0f) << i;
        if (i < kReferenceDelay) {
            ASSERT_EQ(out.reference[i], 0.0f) << i;
        } else if (i - kReferenceDelay < paired.size()) {
            ASSERT_EQ(out.reference[i], paired[i - kReferenceDelay]) << i;
        }
    }
    // Each microphone sample meets AEC3 together with the reference paired the head start later.
    for (std::size_t j = 0; j < log.capture.size(); ++j)
        ASSERT_EQ(log.capture[j], j >= kHeadStart ? micValue(static_cast<long>(j - kHeadStart)) : 0.0f) << j;
}

TEST(EchoCancellerPairing, HundredSampleBlockComesFromThePrefill) {
    FakeAecLog log;
    PairingCanceller ec(fakeFactory(log));
    ec.addReference(referenceRange(0, 1000));
    auto out = ec.process(micRange(0, 100));
    EXPECT_EQ(out.mic, std::vector<float>(100, 0.0f));
    EXPECT_EQ(out.reference, std::vector<float>(100, 0.0f));
    EXPECT_EQ(log.captureCalls, 0u);  // no 160-sample frame is complete yet
    ec.process(micRange(100, 60));
    EXPECT_EQ(log.captureCalls, 1u);
}

// The sound pairing: a reference sample is paired at most once, so a stalled system-audio stream gives
// silence, never the last fragment again and again.
TEST(EchoCancellerPairing, StalledReferenceGivesZerosNeverTheSameSamplesAgain) {
    FakeAecLog log;
    PairingCanceller ec(fakeFactory(log));
    run(ec, {{S::reference, 2000}, {S::mic, 160}});
    for (int i = 0; i < 6; ++i) run(ec, {{S::reference, 1024}, {S::mic, 1024}});
    const int64_t total = ec.referenceTotal();
    const int64_t read = *ec.referenceRead();
    const auto unpaired = static_cast<std::size_t>(total - read);
    const std::size_t pairedBefore = 160 + 6 * 1024;
    ASSERT_EQ(unpaired, static_cast<std::size_t>(kLag - 160));

    // System audio stops for eight microphone blocks, then comes back. The blocks use up the read lag; the
    // seventh runs past the newest sample and resyncs to 6400 behind it, and the eighth then fits.
    run(ec, {{S::mic, 1024, 8}});
    EXPECT_EQ(ec.resyncs(), 1u);
    for (int i = 0; i < 8; ++i) run(ec, {{S::reference, 1024}, {S::mic, 1024}});

    std::vector<float> paired = log.render;
    ASSERT_GE(paired.size(), pairedBefore + 8 * 1024 + 1024);
    // The first stalled block still pairs the samples that had arrived and were not yet paired …
    for (std::size_t i = 0; i < unpaired; ++i)
        ASSERT_EQ(paired[pairedBefore + i], referenceValue(read + static_cast<long>(i))) << i;
    // … and from then on, until system audio returns, only zeros.
    for (std::size_t i = pairedBefore + unpaired; i < pairedBefore + 8 * 1024; ++i) ASSERT_EQ(paired[i], 0.0f) << i;

    // No reference sample is ever paired twice.
    std::map<float, int> seen;
    for (float v : paired)
        if (v != 0.0f) ++seen[v];
    for (const auto& [value, count] : seen) ASSERT_EQ(count, 1) << value;
    // When system audio returns it is paired again, in order.
    EXPECT_TRUE(seen.count(referenceValue(total)));
    EXPECT_TRUE(seen.count(referenceValue(total + 1024 + 223)));
}

// Blocks of both streams arrive in bursts: two microphone blocks in a row must still each get their own
// reference, with no hole and no repeat.
TEST(EchoCancellerPairing, JitteryArrivalPairsEverySampleExactlyOnce) {
    FakeAecLog log;
    PairingCanceller ec(fakeFactory(log));
    ec.addReference(referenceRange(0, 2000));
    long referenceNext = 2000, micNext = 0;
    for (int i = 0; i < 200; ++i) {
        ec.process(micRange(micNext, 160));
        ec.process(micRange(micNext + 160, 160));
        micNext += 320;
        ec.addReference(referenceRange(referenceNext, 160));
        ec.addReference(referenceRange(referenceNext + 160, 160));
        referenceNext += 320;
    }
    EXPECT_EQ(ec.resyncs(), 0u);
    const std::vector<float>& paired = log.render;
    ASSERT_EQ(paired.size(), 200u * 320u);
    // Microphone sample k is paired with reference sample k − 4400, every time (silence before the
    // reference began).
    for (std::size_t k = 0; k < paired.size(); ++k)
        ASSERT_EQ(paired[k], k < 4400 ? 0.0f : referenceValue(static_cast<long>(k) - 4400)) << k;
}

// The microphone starts first, then system audio joins: however the microphone-only blocks left the read
// position, the pairing starts 4800 behind the first reference and then rides out arrival jitter of one
// 40 ms fragment either way without a resync.
TEST(EchoCancellerPairing, ReferenceJoiningLateIsPairedFromTheReadLagWithoutResyncs) {
    for (int micOnlyBlocks = 0; micOnlyBlocks < 4; ++micOnlyBlocks) {
        SCOPED_TRACE(micOnlyBlocks);
        FakeAecLog log;
        PairingCanceller ec(fakeFactory(log));
        long referenceNext = 0, micNext = 0;
        auto mic = [&] { ec.process(micRange(micNext, 640)), micNext += 640; };
        auto reference = [&] { ec.addReference(referenceRange(referenceNext, 640)), referenceNext += 640; };
        for (int i = 0; i < micOnlyBlocks; ++i) mic();
        reference();
        mic();
        EXPECT_EQ(ec.referenceRead(), 640 - kLag + 640);
        // Alternating arrivals; now and then the microphone's fragment comes first, or two of each arrive
        // together.
        for (int i = 0; i < 300; ++i) {
            if (i % 7 == 3) {
                mic(), reference();
            } else if (i % 11 == 5) {
                reference(), reference(), mic(), mic();
            } else {
                reference(), mic();
            }
        }
        EXPECT_EQ(ec.resyncs(), 0u);
    }
}

// A pause or stop drains the delay line: the last microphone samples come out, in order, with the
// reference paired to them, and running past the newest reference is not counted as a resync. An engine
// that hands its frames back late (AEC3: 128 samples) lengthens the line by as much, and the drain brings
// out what it still holds too.
TEST(EchoCancellerPairing, DrainingBringsOutTheHeldTailWithoutAResync) {
    for (const std::size_t latency : {std::size_t{0}, std::size_t{128}}) {
        SCOPED_TRACE("engine latency " + std::to_string(latency));
        FakeAecLog log;
        log.latency = latency;
        PairingCanceller ec(fakeFactory(log));
        const std::size_t held = kMicDelay + latency;
        auto out = run(ec, {{S::reference, 2000}, {S::mic, 640}, {S::reference, 640}, {S::mic, 640},
                            {S::reference, 640}, {S::mic, 640}});
        // Fewer microphone samples came than the delay line holds: only they are the microphone's own.
        EXPECT_EQ(ec.heldMicrophoneSamples(), 1920u);
        auto tail = ec.drainHeld();
        EXPECT_EQ(ec.heldMicrophoneSamples(), 0u) << "silence alone after a drain";
        ASSERT_EQ(tail.mic.size(), held);
        ASSERT_EQ(tail.reference.size(), held);
        out.mic.insert(out.mic.end(), tail.mic.begin(), tail.mic.end());
        // Everything the microphone gave comes out once, after the leading silence of the delay line.
        ASSERT_EQ(out.mic.size(), held + 1920);
        for (std::size_t i = 0; i < out.mic.size(); ++i)
            ASSERT_EQ(out.mic[i], i >= held ? micValue(static_cast<long>(i - held)) : 0.0f) << i;
        EXPECT_EQ(ec.resyncs(), 0u);
        run(ec, {{S::mic, static_cast<long>(held) + 1024}});
        EXPECT_EQ(ec.heldMicrophoneSamples(), held) << "never more than the delay line holds";
        ec.reset();
        EXPECT_EQ(ec.heldMicrophoneSamples(), 0u);
    }
}

// Feeds both streams for `seconds` of the timeline, microphone sample k as micValue(k) and reference
// sample k as referenceValue(k).
long feedNumbered(const CaptureTimeline& streams, EchoCanceller& ec, long seconds) {
    return feedByArrival(streams, ec, seconds * 1000, [](long from, long count) { return micRange(from, count); },
                         [](long from, long count) { return referenceRange(from, count); });
}

// Index of the microphone sample AEC3 was given beside the reference at position p, or -1 for silence.
long micAt(const FakeAecLog& log, std::size_t p) { return micIndex(log.capture[p]); }
long referenceAt(const FakeAecLog& log, std::size_t p) { return referenceIndex(log.render[p]); }

// With the buffers' arrival times, AEC3 gets beside each microphone sample the reference captured 100 ms
// after it, whatever the fragments' sizes, which stream started first and how their fragments fall
// against each other; by arrival order alone that offset would move with the fragments' phase.
TEST(EchoCancellerPairing, ArrivalTimesSeatTheReferenceALeadAheadOfTheMicrophoneWhateverTheFragmentsPhase) {
    struct Case {
        long micStartMs, referenceStartMs, micFragment, referenceFragment;
    };
    const std::vector<Case> cases = {
        {0, 0, 1600, 1600},   {0, 30, 1600, 1600},  {0, 70, 1600, 1600}, {0, 99, 1600, 1600},
        {37, 0, 1600, 1600},  {500, 0, 1600, 1600}, {0, 700, 1600, 1600}, {0, 120, 1600, 3200},
        {0, 80, 3200, 3200},  {15, 0, 640, 1600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("microphone from " + std::to_string(c.micStartMs) + " ms in " + std::to_string(c.micFragment) +
                     ", reference from " + std::to_string(c.referenceStartMs) + " ms in " +
                     std::to_string(c.referenceFragment));
        FakeAecLog log;
        EchoCanceller ec(fakeFactory(log));
        CaptureTimeline streams;
        streams.mic.startMs = c.micStartMs;
        streams.reference.startMs = c.referenceStartMs;
        streams.mic.fragment = c.micFragment;
        streams.reference.fragment = c.referenceFragment;
        const long unpaired = feedNumbered(streams, ec, 6);
        EXPECT_EQ(ec.resyncs(), 0u);
        std::size_t checked = 0;
        for (std::size_t p = 0; p < log.capture.size(); ++p) {
            const long k = micAt(log, p);
            // Not before the reference began, nor before it first came.
            if (k < unpaired || streams.referenceAfter(k, ReferenceLead::kTarget) < 0) continue;
            ASSERT_EQ(referenceAt(log, p), streams.referenceAfter(k, ReferenceLead::kTarget))
                << "microphone sample " << k;
            ++checked;
        }
        EXPECT_GT(checked, 3u * 16000u);
    }
}

// Arrival times are late by however long the machine kept the buffers from the recorder: the clocks take
// the earliest arrival of recent buffers, so that a late delivery does not move the pairing, and the
// pairing rides out the reference held up for 150 ms, or the microphone for 250 ms, without a resync.
TEST(EchoCancellerPairing, LateDeliveriesNeitherMoveThePairingNorResyncIt) {
    struct Case {
        std::string name;
        std::function<long(long)> micDelivery, referenceDelivery;
    };
    const std::vector<Case> cases = {
        {"jitter on both", [](long f) { return 2 + (f * 7) % 19; }, [](long f) { return 2 + (f * 11) % 23; }},
        {"reference held up 150 ms now and then", [](long) { return 2L; },
         [](long f) { return f % 7 == 4 ? 150L : 2L; }},
        {"microphone held up 250 ms now and then", [](long f) { return f % 9 == 5 ? 250L : 2L; },
         [](long) { return 2L; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAecLog log;
        EchoCanceller ec(fakeFactory(log));
        CaptureTimeline streams;
        streams.mic.startMs = 20;
        streams.mic.fragment = streams.reference.fragment = 1600;
        streams.mic.delivery = c.micDelivery;
        streams.reference.delivery = c.referenceDelivery;
        feedNumbered(streams, ec, 8);
        EXPECT_EQ(ec.resyncs(), 0u);
        // The pairing is seated at the first reference buffer, whose delivery may itself be late by up to
        // the jitter; from then on it holds.
        const std::size_t from = log.capture.size() / 2;
        const auto offsetAt = [&](std::size_t p) {
            return referenceAt(log, p) - streams.referenceAfter(micAt(log, p), ReferenceLead::kTarget);
        };
        const long offset = offsetAt(from);
        EXPECT_LE(std::labs(offset), 24 * 16);
        for (std::size_t p = from; p < log.capture.size(); ++p)
            ASSERT_EQ(offsetAt(p), offset) << p;
    }
}

// At a pause or a stop the delay line is drained: the held microphone tail goes to AEC3 beside the
// reference the clocks put 100 ms after it, where the pairing already was, as far as that reference came.
// The drain's silence continues the microphone; it is no pause for the clocks to seat afresh.
TEST(EchoCancellerPairing, TheDrainedTailKeepsTheLeadItWasPairedWith) {
    FakeAecLog log;
    EchoCanceller ec(fakeFactory(log));
    CaptureTimeline streams;
    streams.mic.fragment = streams.reference.fragment = 3200;
    streams.reference.startMs = 70;
    feedNumbered(streams, ec, 6);
    const std::size_t before = log.capture.size();
    const uint64_t resyncs = ec.resyncs();
    ec.drainHeld();
    EXPECT_EQ(ec.resyncs(), resyncs);
    std::size_t paired = 0;
    for (std::size_t p = before; p < log.capture.size(); ++p) {
        const long k = micAt(log, p);
        if (k < 0 || referenceAt(log, p) < 0) continue;
        ASSERT_EQ(referenceAt(log, p), streams.referenceAfter(k, ReferenceLead::kTarget))
            << "microphone sample " << k;
        ++paired;
    }
    // The tail is 500 ms; the reference for its last 100 ms and more had not come yet.
    EXPECT_GT(paired, 3200u);
}

// Drained soon after a reset, the delay lines still hold some of their opening silence: the microphone's
// for as long as the reference came first, the reference's for as long as the microphone did. The drain
// marks as padding what is that silence on both sides, and no more. Past it, the outputs and what is handed
// back unreturned carry every reference sample and every microphone sample once, in order, wherever the
// streams began against each other and however much of the microphone came; also when the microphone stops
// for a while (the reference goes on alone meanwhile, as the recorder records it) and then comes back for a
// moment only; and also when the engine hands its frames back late, as AEC3 does.
TEST(EchoCancellerPairing, ADrainMarksOnlyTheSilenceOfBothDelayLinesAsPadding) {
    for (const std::size_t latency : {std::size_t{0}, std::size_t{128}}) {
        for (const bool microphoneComesBack : {false, true}) {
            for (const long referenceAheadMs : {-150L, 0L, 64L, 100L, 150L, 190L, 300L, 450L, 500L, 550L, 568L}) {
                for (const long micFragments : {1L, 2L, 3L, 6L}) {
                    SCOPED_TRACE("reference " + std::to_string(referenceAheadMs) + " ms ahead, " +
                                 std::to_string(micFragments) + " microphone fragments" +
                                 (microphoneComesBack ? ", back for one after a stop" : "") +
                                 ", engine latency " + std::to_string(latency));
                    FakeAecLog log;
                    log.latency = latency;
                    EchoCanceller ec(fakeFactory(log));
                    CaptureTimeline streams;
                    streams.mic.startMs = 1000;
                    streams.reference.startMs = 1000 - referenceAheadMs;
                    const long stopMs = streams.mic.endMs(micFragments - 1);
                    streams.mic.pauseAtMs = stopMs;
                    streams.mic.pauseMs = 700;
                    const long endMs = microphoneComesBack ? streams.mic.endMs(micFragments) : stopMs;

                    std::vector<long> micHeard, referenceHeard;
                    auto hear = [&](std::span<const float> mic, std::span<const float> reference) {
                        for (float v : mic)
                            if (micIndex(v) >= 0) micHeard.push_back(micIndex(v));
                        for (float v : reference)
                            if (referenceIndex(v) >= 0) referenceHeard.push_back(referenceIndex(v));
                    };
                    auto drain = [&] {
                        const EchoCanceller::Output tail = ec.drainHeld();
                        ASSERT_LE(tail.padding, tail.mic.size());
                        for (std::size_t i = 0; i < tail.padding; ++i) {
                            ASSERT_EQ(tail.mic[i], 0.0f) << i;
                            ASSERT_EQ(tail.reference[i], 0.0f) << i;
                        }
                        if (tail.padding < tail.mic.size()) {
                            EXPECT_TRUE(tail.mic[tail.padding] != 0.0f || tail.reference[tail.padding] != 0.0f)
                                << "silence on both sides past the padding: " << tail.padding;
                        }
                        hear(std::span<const float>(tail.mic).subspan(tail.padding),
                             std::span<const float>(tail.reference).subspan(tail.padding));
                        const std::vector<float> unreturned = ec.takeUnreturnedReference();
                        hear({}, unreturned);
                    };
                    // Drained once the microphone's last fragment before its stop is in; the reference that
                    // comes after, until the microphone is back, is recorded as it comes.
                    long micTaken = 0;
                    bool drained = false, alone = false;
                    for (const CaptureTimeline::Arrival& a : streams.arrivals(endMs)) {
                        if (micTaken == micFragments && !drained) {
                            drain();
                            drained = alone = true;
                        }
                        if (a.reference) {
                            const long n = streams.reference.fragment;
                            ec.addReference(referenceRange(a.fragment * n, n), a.stampMs);
                            if (alone) hear({}, referenceRange(a.fragment * n, n));
                        } else {
                            const long n = streams.mic.fragment;
                            // Back: what came meanwhile is recorded already.
                            if (alone) ec.takeUnreturnedReference();
                            alone = false;
                            const EchoCanceller::Output out =
                                ec.process(micRange(a.fragment * n, n), a.stampMs);
                            hear(out.mic, out.reference);
                            ++micTaken;
                        }
                    }
                    if (!alone) drain();

                    const long micGiven = (micFragments + (microphoneComesBack ? 1 : 0)) * streams.mic.fragment;
                    ASSERT_EQ(micHeard.size(), static_cast<std::size_t>(micGiven));
                    for (std::size_t i = 0; i < micHeard.size(); ++i)
                        ASSERT_EQ(micHeard[i], static_cast<long>(i));
                    ASSERT_EQ(referenceHeard.size(), static_cast<std::size_t>(ec.referenceTotal()));
                    for (std::size_t i = 0; i < referenceHeard.size(); ++i)
                        ASSERT_EQ(referenceHeard[i], static_cast<long>(i));
                }
            }
        }
    }
}

// The system audio's capture pauses (an output device changed, and the capture was rebuilt) and its samples
// go on from where they stopped: paired by count, every later block would meet the reference a whole pause
// later than its own. A pause that leaves the lead within its bounds stands (300 ms: 400 ms). One that
// takes it beyond them (350 ms, shorter than the read lag, so that nothing ran dry) is seated afresh by the
// clocks once they show it; longer ones are seated afresh by the resyncs of the stall, within the bounds.
TEST(EchoCancellerPairing, AReferencePauseThatMovesTheLeadOutOfItsBoundsIsSeatedAfresh) {
    for (const long pauseMs : {300L, 350L, 700L, 1200L, 3000L}) {
        SCOPED_TRACE("pause " + std::to_string(pauseMs) + " ms");
        FakeAecLog log;
        EchoCanceller ec(fakeFactory(log));
        CaptureTimeline streams;
        streams.mic.fragment = streams.reference.fragment = 3200;
        streams.reference.startMs = 40;
        streams.reference.pauseAtMs = 2040;
        streams.reference.pauseMs = pauseMs;
        feedNumbered(streams, ec, 10);
        // Up to the pause: the lead. The last three seconds: one lead, within the bounds.
        const long pauseEnd = (2040 + pauseMs) * 16;
        std::set<long> before, after;
        for (std::size_t p = 0; p < log.capture.size(); ++p) {
            const long k = micAt(log, p), r = referenceAt(log, p);
            if (k < 0 || r < 0 || streams.referenceAfter(k, 0) < 0) continue;
            if (k + 100 * 16 < 2000 * 16) before.insert(r - streams.referenceAfter(k, 0));
            if (k > pauseEnd + 4000 * 16) after.insert(r - streams.referenceAfter(k, 0));
        }
        EXPECT_EQ(before, std::set<long>{100 * 16});
        ASSERT_EQ(after.size(), 1u);
        EXPECT_GE(*after.begin(), ReferenceLead::kMinimum);
        EXPECT_LE(*after.begin(), ReferenceLead::kMaximum);
    }
}

// A reference stream that stops and comes back: the stall resyncs as it always did, and the clocks then
// seat the pairing afresh from what has arrived rather than where the stopped stream would have been.
TEST(EchoCancellerPairing, AReferenceThatStopsAndComesBackIsPairedAgainWithoutLoopingOrRepeats) {
    FakeAecLog log;
    EchoCanceller ec(fakeFactory(log));
    long micNext = 0, referenceNext = 0;
    int64_t ms = 0;
    auto mic = [&] { ec.process(micRange(micNext, 1600), ms), micNext += 1600; };
    auto reference = [&] { ec.addReference(referenceRange(referenceNext, 3200), ms), referenceNext += 3200; };
    for (int i = 0; i < 40; ++i) {  // 4 s in step
        ms += 100;
        mic();
        if (i % 2 == 1) reference();
    }
    EXPECT_EQ(ec.resyncs(), 0u);
    for (int i = 0; i < 20; ++i) ms += 100, mic();  // 2 s of microphone alone
    EXPECT_GE(ec.resyncs(), 1u);
    for (int i = 0; i < 40; ++i) {  // the reference is back, its samples continuing where they stopped
        ms += 100;
        mic();
        if (i % 2 == 1) reference();
    }
    // No reference sample is ever paired twice, and the returning stream is paired again.
    std::map<float, int> seen;
    for (float v : log.render)
        if (v != 0.0f) ++seen[v];
    for (const auto& [value, count] : seen) ASSERT_EQ(count, 1) << value;
    EXPECT_TRUE(seen.count(referenceValue(referenceNext - 3200 * 5)));
}

// The recorder mixes the cleaned microphone with the reference the canceller hands back beside it, so the
// two have to line up by when they were captured, not by how far each was held back: beside every cleaned
// microphone sample comes the reference captured kOutputReferenceAge (58 ms) before it, whichever stream
// started first and however their fragments fall. Otherwise the far end of a call would sit in the
// recording a fixed time after the near end's answers to it. A voice-processed microphone arrives its
// processor's delay (510 ms) after it was captured: told so, the canceller lines it up by capture all the
// same, for AEC3 (the reference the lead after each microphone sample) as for the output, without a resync.
// An engine that hands the cleaned microphone back late (AEC3: 128 samples) holds the reference back as much.
TEST(EchoCancellerPairing, TheOutputLinesTheReferenceUpWithTheMicrophoneByWhenEachWasCaptured) {
    struct Case {
        long micStartMs, referenceStartMs, micFragment, referenceFragment, micLatencyMs;
        std::size_t engineLatency = 0;
    };
    const std::vector<Case> cases = {
        {0, 0, 3200, 3200, 0},      {0, 70, 3200, 3200, 0},      {45, 0, 3200, 3200, 0},
        {0, 130, 1600, 3200, 0},    {15, 0, 640, 1600, 0},       {0, 0, 3200, 3200, 510},
        {0, 70, 3200, 3200, 510},   {45, 0, 3200, 3200, 510},    {15, 0, 640, 1600, 510},
        {0, 70, 3200, 3200, 0, 128}, {15, 0, 640, 1600, 0, 128}, {45, 0, 3200, 3200, 510, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("microphone from " + std::to_string(c.micStartMs) + " ms in " + std::to_string(c.micFragment) +
                     " arriving " + std::to_string(c.micLatencyMs) + " ms late, reference from " +
                     std::to_string(c.referenceStartMs) + " ms in " + std::to_string(c.referenceFragment) +
                     ", engine latency " + std::to_string(c.engineLatency));
        FakeAecLog log;
        log.latency = c.engineLatency;
        EchoCanceller ec(fakeFactory(log));
        ec.setMicrophoneLatencyMs(c.micLatencyMs);
        CaptureTimeline streams;
        streams.mic.startMs = c.micStartMs;
        streams.reference.startMs = c.referenceStartMs;
        streams.mic.fragment = c.micFragment;
        streams.reference.fragment = c.referenceFragment;
        streams.mic.delivery = [late = c.micLatencyMs](long) { return 3 + late; };
        EchoCanceller::Output all;
        feedByArrival(
            streams, ec, 8000, [](long from, long count) { return micRange(from, count); },
            [](long from, long count) { return referenceRange(from, count); },
            [&](const EchoCanceller::Output& out) {
                all.mic.insert(all.mic.end(), out.mic.begin(), out.mic.end());
                all.reference.insert(all.reference.end(), out.reference.begin(), out.reference.end());
            });
        const EchoCanceller::Output tail = ec.drainHeld();
        all.mic.insert(all.mic.end(), tail.mic.begin(), tail.mic.end());
        all.reference.insert(all.reference.end(), tail.reference.begin(), tail.reference.end());
        EXPECT_EQ(ec.resyncs(), 0u);

        std::size_t checked = 0;
        for (std::size_t i = 0; i < all.mic.size(); ++i) {
            const long k = micIndex(all.mic[i]), r = referenceIndex(all.reference[i]);
            if (k < 0 || r < 0) continue;
            ASSERT_EQ(streams.leadOf(k, r), -static_cast<long>(EchoCanceller::kOutputReferenceAge))
                << "microphone sample " << k << " beside reference sample " << r;
            ++checked;
        }
        EXPECT_GT(checked, 6u * 16000u);

        std::size_t seated = 0;
        for (std::size_t p = 0; p < log.capture.size(); ++p) {
            const long k = micAt(log, p);
            if (k < 0 || referenceAt(log, p) < 0) continue;
            ASSERT_EQ(referenceAt(log, p), streams.referenceAfter(k, ReferenceLead::kTarget))
                << "microphone sample " << k;
            ++seated;
        }
        EXPECT_GT(seated, 6u * 16000u);
    }
}

// The system audio's first buffers after a reset are held up (a busy client thread, a monitor stream that
// renders ahead) and come together, up to 1.8 s after it began, while the microphone runs. More of it then
// lies before the read position than the output's opening slots hold; all of it is still handed back once
// and in order, the longer part beside microphone silence, and no sample reaches AEC3 twice; so too when
// the recording stops right after them. Past it, AEC3 gets the lead and the output the reference's age as
// always.
TEST(EchoCancellerPairing, AReferenceWhoseFirstBuffersComeTogetherIsHandedBackWhole) {
    struct Case {
        long referenceLateMs, heldUntilMs;
        bool stopsThen = false;
    };
    const std::vector<Case> cases = {{0, 400},        {0, 600},          {0, 900},          {0, 1200},
                                     {0, 1500},       {0, 1900},         {300, 1200},       {500, 1500},
                                     {-300, 1300},    {0, 900, true},    {0, 1200, true},   {0, 1900, true},
                                     {300, 1500, true}};
    // One case; a fatal failure ends it alone.
    auto check = [](const Case& c) {
        FakeAecLog log;
        EchoCanceller ec(fakeFactory(log));
        CaptureTimeline streams;
        streams.mic.startMs = 100;
        streams.reference.startMs = 100 + c.referenceLateMs;
        streams.reference.delivery = [&c, start = streams.reference.startMs](long f) {
            return std::max(3L, c.heldUntilMs - (start + 200 * (f + 1)));
        };
        const long endMs = c.stopsThen ? c.heldUntilMs : 6000;
        EchoCanceller::Output all;
        feedByArrival(
            streams, ec, endMs, [](long from, long count) { return micRange(from, count); },
            [](long from, long count) { return referenceRange(from, count); },
            [&](const EchoCanceller::Output& out) {
                all.mic.insert(all.mic.end(), out.mic.begin(), out.mic.end());
                all.reference.insert(all.reference.end(), out.reference.begin(), out.reference.end());
            });
        const EchoCanceller::Output tail = ec.drainHeld();
        all.mic.insert(all.mic.end(), tail.mic.begin() + static_cast<std::ptrdiff_t>(tail.padding), tail.mic.end());
        all.reference.insert(all.reference.end(), tail.reference.begin() + static_cast<std::ptrdiff_t>(tail.padding),
                             tail.reference.end());
        const std::vector<float> unreturned = ec.takeUnreturnedReference();
        all.reference.insert(all.reference.end(), unreturned.begin(), unreturned.end());

        // Each stream's samples once and in order, none missing.
        auto expectWhole = [](const std::vector<long>& heard, long total, const char* stream) {
            ASSERT_EQ(heard.size(), static_cast<std::size_t>(total)) << stream;
            for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], static_cast<long>(i)) << stream;
        };
        std::vector<long> micHeard, referenceHeard;
        for (float v : all.mic)
            if (micIndex(v) >= 0) micHeard.push_back(micIndex(v));
        for (float v : all.reference)
            if (referenceIndex(v) >= 0) referenceHeard.push_back(referenceIndex(v));
        const auto arrivals = streams.arrivals(endMs);
        const long micGiven = streams.mic.fragment * std::count_if(arrivals.begin(), arrivals.end(),
                                                                   [](const auto& a) { return !a.reference; });
        ASSERT_NO_FATAL_FAILURE(expectWhole(micHeard, micGiven, "microphone"));
        ASSERT_NO_FATAL_FAILURE(expectWhole(referenceHeard, static_cast<long>(ec.referenceTotal()), "reference"));

        long lastRendered = -1;
        for (std::size_t p = 0; p < log.render.size(); ++p) {
            const long r = referenceAt(log, p);
            if (r < 0) continue;
            ASSERT_GT(r, lastRendered) << "to AEC3 again or out of order, at " << p;
            lastRendered = r;
        }
        if (c.stopsThen) return;
        // Once the burst is in: the lead for AEC3, the reference's age in the output.
        const long settled = 16 * (c.heldUntilMs + 200);
        std::size_t seated = 0;
        for (std::size_t p = 0; p < log.capture.size(); ++p) {
            const long k = micAt(log, p);
            if (k < settled || referenceAt(log, p) < 0) continue;
            ASSERT_EQ(referenceAt(log, p), streams.referenceAfter(k, ReferenceLead::kTarget)) << "microphone " << k;
            ++seated;
        }
        EXPECT_GT(seated, 3u * 16000u);
        for (std::size_t i = 0; i < all.mic.size() && i < all.reference.size(); ++i) {
            const long k = micIndex(all.mic[i]), r = referenceIndex(all.reference[i]);
            if (k < settled || r < 0) continue;
            ASSERT_EQ(streams.leadOf(k, r), -static_cast<long>(EchoCanceller::kOutputReferenceAge))
                << "microphone sample " << k << " beside reference sample " << r;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reference from " + std::to_string(100 + c.referenceLateMs) + " ms, its buffers held until " +
                     std::to_string(c.heldUntilMs) + " ms" + (c.stopsThen ? ", then a stop" : ""));
        check(c);
    }
}
