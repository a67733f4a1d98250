// One-shot timers of the main loop on an injected clock.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Platform/MainLoop.h"

using namespace pill;

TEST(MainLoopTimer, FiresWhenDueInDeadlineOrderAfterQueuedJobs) {
    ManualClock clock;
    MainLoop loop(clock);
    std::vector<std::string> seen;
    auto late = loop.scheduleOnce(200, [&] { seen.push_back("late"); });
    auto early = loop.scheduleOnce(100, [&] { seen.push_back("early"); });
    auto alsoEarly = loop.scheduleOnce(100, [&] { seen.push_back("alsoEarly"); });
    loop.async([&] { seen.push_back("job"); });
    EXPECT_TRUE(loop.runPending());
    EXPECT_EQ(seen, std::vector<std::string>{"job"});
    clock.advance(99);
    EXPECT_FALSE(loop.runPending());
    clock.advance(101);
    EXPECT_TRUE(loop.runPending());
    EXPECT_EQ(seen, (std::vector<std::string>{"job", "early", "alsoEarly", "late"}));
    EXPECT_FALSE(loop.runPending());
}

TEST(MainLoopTimer, CancelledDroppedOrReplacedTimersNeverFire) {
    ManualClock clock;
    MainLoop loop(clock);
    int fired = 0;
    auto cancelled = loop.scheduleOnce(10, [&] { fired += 1; });
    cancelled.cancel();
    EXPECT_FALSE(cancelled);
    { auto dropped = loop.scheduleOnce(10, [&] { fired += 10; }); }
    auto replaced = loop.scheduleOnce(10, [&] { fired += 100; });
    replaced = loop.scheduleOnce(10, [&] { fired += 1000; });
    // A timer cancelled by an earlier one's handler, at the same deadline, does not run either.
    MainLoopTimer victim;
    auto killer = loop.scheduleOnce(10, [&] { victim.cancel(); });
    victim = loop.scheduleOnce(10, [&] { fired += 10000; });
    clock.advance(10);
    while (loop.runPending()) {
    }
    EXPECT_EQ(fired, 1000);
}

TEST(MainLoopTimer, RunWakesForATimerWhenTheTestClockJumps) {
    ManualClock clock;
    MainLoop loop(clock);
    bool fired = false;
    auto timer = loop.scheduleOnce(120'000, [&] {
        fired = true;
        loop.quit();
    });
    std::thread jumper([&] { clock.advance(120'000); });
    loop.run();
    jumper.join();
    EXPECT_TRUE(fired);
}

TEST(MainLoopTimer, RunFiresOnTheRealClock) {
    MainLoop loop;
    int order = 0;
    int firstAt = 0, secondAt = 0;
    auto second = loop.scheduleOnce(20, [&] {
        secondAt = ++order;
        loop.quit();
    });
    auto first = loop.scheduleOnce(1, [&] { firstAt = ++order; });
    loop.run();
    EXPECT_EQ(firstAt, 1);
    EXPECT_EQ(secondAt, 2);
}

// A job posted before the clock made a timer due runs before that timer, even when both happen while the
// loop is in the middle of a pass (here, inside a job of that pass): a cancel posted just before the time
// moves on is always in time.
TEST(MainLoopTimer, AJobQueuedBeforeATimerCameDueRunsFirstEvenMidPass) {
    for (bool driven : {false, true}) {
        SCOPED_TRACE(driven ? "runPending" : "run");
        ManualClock clock;
        MainLoop loop(clock);
        std::vector<std::string> seen;
        MainLoopTimer timer = loop.scheduleOnce(100, [&] { seen.push_back("timer"); });
        loop.async([&] {
            seen.push_back("first");
            loop.async([&] {
                seen.push_back("cancel");
                timer.cancel();
            });
            clock.advance(100);
            if (!driven) loop.async([&] { loop.quit(); });
        });
        if (driven) {
            while (loop.runPending()) {
            }
        } else {
            loop.run();
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"first", "cancel"}));
    }
}
