#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Services/Audio/StreamClock.h"

using namespace pill;

// A stream whose sample 0 was captured at 1000 ms, in 200 ms buffers that arrive 3 ms after their last
// sample: the origin is read in sixteenths of a millisecond, 3 ms late.
TEST(StreamClock, LateDeliveriesMoveNothingAndAStreamThatLostTimeIsFollowedAtOnce) {
    StreamClock clock;
    EXPECT_FALSE(clock.origin());
    const int64_t onTime = (1000 + 3) * 16;
    int64_t samples = 0;
    auto buffer = [&](int64_t lateMs, int64_t gapMs = 0) {
        samples += 3200;
        clock.add(1000 + samples / 16 + gapMs + 3 + lateMs, samples);
    };
    buffer(0);
    EXPECT_EQ(clock.origin(), onTime);
    // Held up and then delivered at once, or each a little late: the earliest reading stands.
    for (int64_t late : {150, 40, 0, 480, 7, 60}) buffer(late);
    EXPECT_EQ(clock.origin(), onTime);
    // Every buffer of a whole window late: the clock follows, and comes back with the first on time.
    for (size_t i = 0; i < StreamClock::kWindow; ++i) buffer(90);
    EXPECT_EQ(clock.origin(), onTime + 90 * 16);
    buffer(0);
    EXPECT_EQ(clock.origin(), onTime);
    // One delivery later than the tolerance starts the estimate again; the next on-time buffer heals it.
    buffer(600);
    EXPECT_EQ(clock.origin(), onTime + 600 * 16);
    buffer(0);
    EXPECT_EQ(clock.origin(), onTime);
    // A stream that stalled for two seconds and goes on from where its count stopped: from its first
    // buffer after the gap on, sample 0 reads two seconds later.
    buffer(0, 2000);
    EXPECT_EQ(clock.origin(), onTime + 2000 * 16);
    buffer(0, 2000);
    EXPECT_EQ(clock.origin(), onTime + 2000 * 16);
    clock.reset();
    EXPECT_FALSE(clock.origin());
}

// Buffers after the first few on time, each this much later than its last sample (a stream that paused
// and goes on from where its count stopped reads later from then on): how late the origin reads after
// each of them.
struct LateRun {
    const char* name;
    std::vector<int64_t> lateMs;
    std::vector<int64_t> originLateMs;
};

void PrintTo(const LateRun& c, std::ostream* out) { *out << c.name; }

class StreamClockAfterLateBuffers : public ::testing::TestWithParam<LateRun> {};

TEST_P(StreamClockAfterLateBuffers, FollowsAShortPauseFromItsSecondBufferButNotLateDeliveries) {
    const LateRun c = GetParam();
    StreamClock clock;
    const int64_t onTime = (1000 + 3) * 16;
    int64_t samples = 0;
    auto buffer = [&](int64_t lateMs) {
        samples += 3200;
        clock.add(1000 + samples / 16 + 3 + lateMs, samples);
    };
    for (size_t i = 0; i < StreamClock::kWindow; ++i) buffer(0);
    ASSERT_EQ(c.lateMs.size(), c.originLateMs.size());
    for (size_t i = 0; i < c.lateMs.size(); ++i) {
        buffer(c.lateMs[i]);
        EXPECT_EQ(clock.origin(), onTime + c.originLateMs[i] * 16) << "after buffer " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamClockAfterLateBuffers,
    ::testing::Values(LateRun{"pause316Ms", {316, 316, 316, 316}, {0, 316, 316, 316}},
                      LateRun{"pause450Ms", {450, 450, 450}, {0, 450, 450}},
                      LateRun{"pauseThenLateDelivery", {120, 250, 120, 120}, {0, 0, 0, 120}},
                      LateRun{"lateDeliveriesApart", {150, 100, 200, 0, 60, 90}, {0, 0, 0, 0, 0, 0}},
                      LateRun{"slightlyLateTwice", {40, 45, 40}, {0, 0, 0}},
                      LateRun{"deliveriesHeldAndLetOut", {400, 200, 0, 400, 200, 0}, {0, 0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });
