#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/ConcurrentQueue.h"
#include "Platform/SerialQueue.h"
#include "Platform/Semaphore.h"
#include "support/RefusedThreadStarts.h"

using namespace pill;

TEST(SerialQueue, RunsTasksInOrderOnOneThread) {
    SerialQueue q("test.order");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) q.async([&seen, i] { seen.push_back(i); });
    q.sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(q.isCurrent());
    EXPECT_TRUE(q.syncValue<bool>([&] { return q.isCurrent(); }));
}

TEST(SerialQueue, TimersFollowTheManualClock) {
    ManualClock clock;
    SerialQueue q("test.timers", clock);
    std::vector<std::string> events;
    q.asyncAfter(100, [&] { events.push_back("once100"); });
    QueueTimer rep = q.scheduleRepeating(50, 50, 5, [&] { events.push_back("tick"); });
    q.sync([] {});
    EXPECT_TRUE(events.empty());

    clock.advance(50);
    q.sync([] {});
    EXPECT_EQ(events, (std::vector<std::string>{"tick"}));

    clock.advance(50);
    q.sync([] {});
    EXPECT_EQ(events, (std::vector<std::string>{"tick", "once100", "tick"}));

    rep.cancel();
    clock.advance(500);
    q.sync([] {});
    EXPECT_EQ(events.size(), 3u);
}

TEST(SerialQueue, LateRepeatingTimerFiresOnceNotInABurst) {
    ManualClock clock;
    SerialQueue q("test.late", clock);
    int ticks = 0;
    QueueTimer rep = q.scheduleRepeating(10, 10, 0, [&] { ++ticks; });
    clock.advance(1000);
    q.sync([] {});
    EXPECT_EQ(ticks, 1);
    clock.advance(10);
    q.sync([] {});
    EXPECT_EQ(ticks, 2);
}

// A handler that takes several intervals (a capture restart held up by an audio server that does not
// answer) is late for its next firing, which then comes once, at once, but after what was queued while it
// ran: a handler that keeps overrunning never keeps the tasks out.
TEST(SerialQueue, TaskQueuedWhileARepeatingHandlerOverranRunsBeforeItsNextFiring) {
    ManualClock clock;
    SerialQueue q("test.overrun", clock);
    std::atomic<int> ticks{0};
    std::vector<int> ticksBeforeEachTask;  // the queue's thread only, until the last task has run
    std::promise<void> lastTaskRan;
    QueueTimer rep = q.scheduleRepeating(1000, 1000, 100, [&] {
        const int tick = ++ticks;
        if (tick > 3) return;
        // The first three each take four intervals, with a task queued meanwhile.
        q.async([&, tick] {
            ticksBeforeEachTask.push_back(ticks);
            if (tick == 3) lastTaskRan.set_value();
        });
        clock.advance(4000);
    });
    clock.advance(1000);
    lastTaskRan.get_future().wait();
    q.sync([] {});
    EXPECT_EQ(ticksBeforeEachTask, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ticks, 4) << "the firing the last slow one overran comes once";

    clock.advance(999);
    q.sync([] {});
    EXPECT_EQ(ticks, 4);
    clock.advance(1);
    q.sync([] {});
    EXPECT_EQ(ticks, 5) << "then one interval after the late firing";
}

TEST(SerialQueue, TimerDestroyedStopsFiringAndCancelInsideHandlerWorks) {
    ManualClock clock;
    SerialQueue q("test.cancel", clock);
    int ticks = 0;
    QueueTimer rep;
    q.sync([&] {
        rep = q.scheduleRepeating(10, 10, 0, [&] {
            if (++ticks == 2) rep.cancel();
        });
    });
    for (int i = 0; i < 5; ++i) {
        clock.advance(10);
        q.sync([] {});
    }
    EXPECT_EQ(ticks, 2);
    {
        QueueTimer scoped = q.scheduleOnce(10, [&] { ticks = 100; });
    }
    clock.advance(20);
    q.sync([] {});
    EXPECT_EQ(ticks, 2);
}

TEST(SerialQueue, RealClockTimerFires) {
    SerialQueue q("test.real");
    Semaphore done;
    q.asyncAfter(5, [&] { done.signal(); });
    EXPECT_TRUE(done.wait(5000));
}

TEST(Semaphore, TimesOutOnlyWhenTheManualClockPassesTheDeadline) {
    ManualClock clock;
    Semaphore sem(clock);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = sem.wait(4000) ? 1 : 0; });
    // The waiter reads the clock when it starts; keep moving time until it gives up.
    for (int i = 0; i < 100000 && result.load() == -1; ++i) {
        clock.advance(500);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(Semaphore, SignalWakesAWaiter) {
    ManualClock clock;
    Semaphore sem(clock);
    std::thread signaller([&] { sem.signal(); });
    EXPECT_TRUE(sem.wait(100000));
    signaller.join();
    EXPECT_FALSE(sem.wait(0));
}

// The bound runs from the call: time that passes while the work is being set going (a clock moved by a test
// as soon as the work shows up elsewhere) is not given again on top.
TEST(Semaphore, AWaitForCompletionCountsTheTimeSpentSettingTheWorkGoing) {
    ManualClock clock;
    auto waited = std::async(std::launch::async, [&] {
        return waitForCompletion(clock, 2000, [&](std::function<void()>) { clock.advance(2000); });
    });
    const auto status = waited.wait_for(std::chrono::seconds(5));
    if (status != std::future_status::ready) clock.advance(2000);  // lets a waiter that gave the time again end
    EXPECT_EQ(status, std::future_status::ready) << "waited for another 2 s";
    EXPECT_FALSE(waited.get());
}

TEST(ConcurrentQueue, BlockedTaskDoesNotHoldBackOthers) {
    // Shared so that the pooled threads never touch them after the test returns.
    auto release = std::make_shared<Semaphore>();
    auto second = std::make_shared<Semaphore>();
    auto firstDone = std::make_shared<Semaphore>();
    ConcurrentQueue::shared().async([release, firstDone] {
        release->wait();
        firstDone->signal();
    });
    ConcurrentQueue::shared().async([second] { second->signal(); });
    EXPECT_TRUE(second->wait(5000));
    release->signal();
    EXPECT_TRUE(firstDone->wait(5000));
}

// A task whose new thread the system refuses (the user's process limit, no memory for a stack) is never
// lost and never makes async() throw. With none of the pool's threads alive it runs on the caller, before
// async() returns: as when the pool's last thread has gone idle and left, minutes into an idle helper.
TEST(ConcurrentQueue, ATaskTheSystemRefusesAThreadRunsOnTheCallerWhenThePoolHasNone) {
    ManualClock clock;
    ConcurrentQueue pool(clock, ConcurrentQueue::kIdleMs);
    auto ran = std::make_shared<Semaphore>();
    pool.async([ran] { ran->signal(); });
    ASSERT_TRUE(ran->wait(5000));
    // Time passes until the thread, idle once its task is done, leaves.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pool.threadCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        clock.advance(ConcurrentQueue::kIdleMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(pool.threadCount(), 0) << "the idle thread did not leave";

    test::RefusedThreadStarts refused(1);
    std::thread::id ranOn;
    EXPECT_NO_THROW(pool.async([&ranOn] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(pool.threadCount(), 0);
}

// With a thread of the pool alive but busy, a task refused a thread of its own waits for that one rather
// than holding up its caller.
TEST(ConcurrentQueue, ATaskTheSystemRefusesAThreadWaitsForABusyOneOfThePool) {
    ManualClock clock;
    ConcurrentQueue pool(clock, 0);
    // On the real clock: these bound the test's own waits.
    auto release = std::make_shared<Semaphore>();
    auto blocked = std::make_shared<Semaphore>();
    pool.async([release, blocked] {
        blocked->signal();
        release->wait();
    });
    ASSERT_TRUE(blocked->wait(5000));

    auto ran = std::make_shared<Semaphore>();
    auto ranOn = std::make_shared<std::atomic<std::thread::id>>();
    {
        test::RefusedThreadStarts refused(1);
        EXPECT_NO_THROW(pool.async([ran, ranOn] {
            ranOn->store(std::this_thread::get_id());
            ran->signal();
        }));
    }
    EXPECT_EQ(pool.threadCount(), 1);
    EXPECT_FALSE(ran->wait(100)) << "ran while the pool's only thread was busy";
    release->signal();
    ASSERT_TRUE(ran->wait(5000));
    EXPECT_NE(ranOn->load(), std::this_thread::get_id()) << "ran on the caller";
}

// The queue's thread refused: creating the queue fails with an error that names it, and the next queue,
// with a thread, works.
TEST(SerialQueue, AQueueTheSystemRefusesAThreadIsNotCreatedAndTheErrorNamesIt) {
    ManualClock clock;
    {
        test::RefusedThreadStarts refused(1);
        try {
            SerialQueue q("test.refused", clock);
            ADD_FAILURE() << "created without a thread";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
            EXPECT_EQ(std::string(e.what()), "could not start a thread for test.refused: " +
                                                 std::generic_category().message(EAGAIN));
        }
    }
    SerialQueue q("test.after", clock);
    EXPECT_TRUE(q.syncValue<bool>([&] { return q.isCurrent(); }));
    clock.advance(1);  // no listener of the queue that failed is left to call
}

// The last owner may let go inside one of the queue's own tasks (a capture freed by the block that ended
// it): the queue goes then without a thread to take it down, and its own ends once that task returns.
TEST(SerialQueue, LetGoInsideItsOwnTaskItEndsWithoutAnotherThread) {
    ManualClock clock;
    auto queue = std::make_shared<SerialQueue>("test.own", clock);
    auto later = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> letGo;
    std::promise<void> released;
    test::RefusedThreadStarts refused;
    queue->async([q = queue, go = letGo.get_future().share(), &released]() mutable {
        go.wait();
        q.reset();
        released.set_value();
    });
    queue->async([later] { later->store(true); });
    queue.reset();
    letGo.set_value();
    auto done = released.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    clock.advance(1);
    EXPECT_FALSE(later->load()) << "a task queued after the release ran";
}
