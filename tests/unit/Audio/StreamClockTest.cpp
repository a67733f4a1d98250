#include <gtest/gtest.h>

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
