/*
 * Steps WakeMonitor with a manual clock and a fake sleep counter: one large jump gives one
 * callback, and none comes after stop.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "Platform/WakeMonitor.h"

using namespace pill;

TEST(WakeMonitor, FiresOnceWhenTheSleepClockJumps) {
    ManualClock clock;
    // Starts above zero, so the first tick shows that the total alone is no wake.
    std::atomic<int64_t> asleep{5000};
    int wakes = 0;
    WakeMonitor monitor([&] { ++wakes; }, clock, [&] { return asleep.load(); });
    monitor.start();
    auto tick = [&] {
        clock.advance(1000);
        // Waits for the monitor's queue before wakes is read.
        monitor.queue().sync([] {});
    };
    tick();
    EXPECT_EQ(wakes, 0);
    asleep += 400;  // clock drift, not sleep
    tick();
    EXPECT_EQ(wakes, 0);
    asleep += 60'000;  // a minute asleep
    tick();
    EXPECT_EQ(wakes, 1);
    tick();
    EXPECT_EQ(wakes, 1);
    monitor.stop();
    asleep += 60'000;
    tick();
    EXPECT_EQ(wakes, 1);
}

TEST(WakeMonitor, KernelClocksGiveANonNegativeSleepTime) { EXPECT_GE(WakeMonitor::kernelSuspendedMs(), 0); }
