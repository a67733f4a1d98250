// What the echo canceller does when AEC3 is missing or rejects frames, and with invalid samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "FakeAecEngine.h"
#include "Services/Recording/EchoCanceller.h"

using namespace pill;
using namespace pill::test;

namespace {

// How late the cleaned microphone comes back, and how many 10 ms frames of head start come first.
constexpr std::size_t kMicDelay = EchoCanceller::kHeldSamples;
constexpr int kHeadStartFrames = static_cast<int>(EchoCanceller::kMicHeadStart / EchoCanceller::kFrame);
// 1024-sample blocks that cover the head start.
constexpr long kHeadStartBlocks = static_cast<long>((EchoCanceller::kMicHeadStart + 1023) / 1024);

std::size_t countOf(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(EchoCancellerFailure, WithoutAec3TheMicPassesDelayedByTheHeadStart) {
    testing::internal::CaptureStderr();
    EchoCanceller ec(failingFactory());
    EXPECT_FALSE(ec.hasCanceller());
    std::vector<float> in, out;
    long next = 0;
    for (int block = 0; block < 12; ++block) {
        ec.addReference(referenceRange(next, 333));
        auto result = ec.process(micRange(next, 333));
        next += 333;
        out.insert(out.end(), result.mic.begin(), result.mic.end());
    }
    ec.reset();
    const std::string log = testing::internal::GetCapturedStderr();

    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i >= kMicDelay ? micValue(static_cast<long>(i - kMicDelay)) : 0.0f) << i;
    // One line per failed creation: at construction and at the reset.
    EXPECT_EQ(countOf(log, "[MacHelper] echo: AEC3 could not be created; the mic is recorded without echo "
                           "cancellation\n"),
              2u);
    EXPECT_EQ(ec.diagnostics(),
              "aecDelayMs=none aecErleDb=none aecDivergent=none echoResyncs=0 aecFailedFrames=0");
}

TEST(EchoCancellerFailure, RejectedFramesAreCountedTheFirstLoggedAndTheMicKept) {
    FakeAecLog log;
    log.captureGain = 0.5f;          // processed frames are halved, so they can be told apart
    // The head start's zeros, then the blocks of microphone: the first run processes this many frames.
    constexpr long kBlocks = kHeadStartBlocks + 4;
    constexpr int kFirstRunFrames =
        static_cast<int>((EchoCanceller::kMicHeadStart + kBlocks * 1024) / EchoCanceller::kFrame);
    log.failCapture = {0, 3, kFirstRunFrames};  // the last one comes after the reset below
    log.failRender = {5};                       // a render failure alone keeps the processed frame
    testing::internal::CaptureStderr();
    EchoCanceller ec(fakeFactory(log));
    std::vector<float> out;
    for (long k = 0; k < kBlocks; ++k) {
        auto result = ec.process(micRange(k * 1024, 1024));
        out.insert(out.end(), result.mic.begin(), result.mic.end());
    }
    ec.reset();
    for (long k = 0; k < kBlocks; ++k) ec.process(micRange(k * 1024, 1024));
    const std::string text = testing::internal::GetCapturedStderr();

    EXPECT_EQ(ec.failedFrames(), 4u);
    EXPECT_EQ(countOf(text, "[MacHelper] echo: AEC3 rejected a frame"), 1u);
    EXPECT_NE(text.find("[MacHelper] echo: AEC3 rejected a frame (render=0 capture=-11)\n"), std::string::npos);
    EXPECT_NE(ec.diagnostics().find("aecFailedFrames=4"), std::string::npos);
    EXPECT_EQ(log.enginesBuilt, 2);

    // The failures of the first run fell on head-start frames (zeros either way); every frame of audio
    // was processed, so it came back halved.
    for (std::size_t i = kMicDelay; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.5f * micValue(static_cast<long>(i - kMicDelay))) << i;
}

TEST(EchoCancellerFailure, AFailedCaptureCallKeepsTheUnprocessedFrame) {
    FakeAecLog log;
    log.captureGain = 0.5f;
    log.failCapture = {kHeadStartFrames + 1};  // the second frame of microphone audio
    testing::internal::CaptureStderr();
    EchoCanceller ec(fakeFactory(log));
    std::vector<float> out;
    for (long k = 0; k < kHeadStartBlocks + 5; ++k) {
        auto result = ec.process(micRange(k * 1024, 1024));
        out.insert(out.end(), result.mic.begin(), result.mic.end());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[MacHelper] echo: AEC3 rejected a frame (render=0 capture=-11)\n");
    ASSERT_GE(out.size(), kMicDelay + 480u);
    for (std::size_t i = kMicDelay; i < kMicDelay + 480; ++i) {
        const float mic = micValue(static_cast<long>(i - kMicDelay));
        const bool failedFrame = i >= kMicDelay + 160 && i < kMicDelay + 320;
        ASSERT_EQ(out[i], failedFrame ? mic : 0.5f * mic) << i;
    }
    EXPECT_EQ(ec.failedFrames(), 1u);
}

TEST(EchoCancellerFailure, InvalidSamplesNeverReachTheCanceller) {
    FakeAecLog log;
    EchoCanceller ec(fakeFactory(log));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> bad(1024, 0.25f);
    bad[0] = nan;
    bad[1] = inf;
    bad[2] = -inf;
    for (long k = 0; k < kHeadStartBlocks + 4; ++k) {
        ec.addReference(bad);
        auto out = ec.process(bad);
        for (float v : out.mic) ASSERT_TRUE(std::isfinite(v));
        for (float v : out.reference) ASSERT_TRUE(std::isfinite(v));
    }
    for (float v : log.render) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
    for (float v : log.capture) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
    // The microphone's own NaN became 0 and its infinities full scale.
    constexpr std::size_t first = EchoCanceller::kMicHeadStart;
    EXPECT_EQ(log.capture[first], 0.0f);
    EXPECT_EQ(log.capture[first + 1], 1.0f);
    EXPECT_EQ(log.capture[first + 2], -1.0f);
}

TEST(EchoCancellerFailure, StatsLeaveOutWhatTheCancellerDoesNotReport) {
    FakeAecLog log;
    EchoCanceller ec(fakeFactory(log));
    EchoCanceller::Stats none = ec.stats();
    EXPECT_FALSE(none.delayMs);
    EXPECT_FALSE(none.erleDb);
    EXPECT_FALSE(none.divergent);

    log.stats = {112, 31.449, 17.0, 0.054};
    EchoCanceller::Stats some = ec.stats();
    EXPECT_EQ(some.delayMs, 112);
    EXPECT_EQ(some.erleDb, 31.449);
    EXPECT_EQ(some.divergent, 0.054);
    EXPECT_EQ(ec.diagnostics(), "aecDelayMs=112 aecErleDb=31.4 aecDivergent=0.05 echoResyncs=0 aecFailedFrames=0");

    log.stats = {-1, 3.0, 1.0, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(ec.diagnostics(), "aecDelayMs=none aecErleDb=3.0 aecDivergent=none echoResyncs=0 aecFailedFrames=0");
}

TEST(EchoCancellerFailure, EmptyBlockChangesNothing) {
    FakeAecLog log;
    EchoCanceller ec(fakeFactory(log));
    auto out = ec.process({});
    EXPECT_TRUE(out.mic.empty());
    EXPECT_TRUE(out.reference.empty());
    EXPECT_FALSE(ec.referenceRead());
}
