// Qt's event loop serving the main loop (headless): jobs from other threads in order, timers at their
// deadlines on a test clock, watched descriptors, quit, and Qt's own events between them.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Overlay/QtMainLoopDriver.h"
#include "OverlayTestSupport.h"

using namespace pill;
using namespace std::chrono_literals;

namespace {

// Every test builds its own MainLoop and runs it through a QtMainLoopDriver on the test's thread.
// Qt's timers and event loops need an application object first, so SetUp makes sure of the shared
// one; after the first test the call merely returns it.
class QtMainLoopDriverTest : public ::testing::Test {
protected:
    void SetUp() override { pill::test::overlayApplication(); }
};

// A pipe whose ends close with the test.
struct Pipe {
    // -1 marks an end that was never opened. If pipe() fails, both stay -1 and the destructor
    // closes nothing.
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // A failed ASSERT returns from this helper alone; the calling test carries on with the failure
    // recorded.
    void put(const char* text) const { ASSERT_EQ(::write(write, text, strlen(text)), static_cast<ssize_t>(strlen(text))); }
    // One read of at most 64 bytes. The write end stays open as long as the Pipe lives, so an
    // empty pipe makes this block: call it only when something has been put in. End of file and
    // errors both give an empty string.
    std::string take() const {
        char buffer[64];
        const ssize_t n = ::read(read, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
};

}  // namespace

TEST_F(QtMainLoopDriverTest, JobsFromOtherThreadsRunOnTheMainThreadInTheirOrder) {
    MainLoop loop;
    constexpr int kThreads = 3;
    constexpr int kJobs = 300;
    // Needs no lock, because the jobs that fill it should all run on one thread; offMain counts
    // those that don't.
    std::vector<std::pair<int, int>> seen;  // (thread, job), main thread only
    std::atomic<int> offMain{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kJobs; ++i) {
                loop.async([&, t, i] {
                    if (!loop.isCurrent()) ++offMain;
                    seen.emplace_back(t, i);
                });
            }
            // Three posters and the Qt timer make four finishers, and whoever brings the count to
            // four posts the quit. Each poster counts itself only after its last job is posted, so
            // the quit job lies behind all 900.
            if (++finished == kThreads + 1) loop.async([&] { loop.quit(); });
        });
    }
    // Qt's own events are served meanwhile; the loop ends once they and every poster are done.
    bool qtTimerRan = false;
    // The count can't reach four without this timer, so a driver that starved Qt's events would
    // never come back from run().
    QTimer::singleShot(0, [&] {
        qtTimerRan = true;
        if (++finished == kThreads + 1) loop.async([&] { loop.quit(); });
    });
    QtMainLoopDriver(loop).run();
    for (auto& p : posters) p.join();

    EXPECT_TRUE(qtTimerRan);
    EXPECT_EQ(offMain.load(), 0);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kJobs));
    std::vector<int> next(kThreads, 0);
    // Jobs of different threads may mix freely; only the order within each thread is checked.
    // Going on from i + 1 reports a gap once: with job 5 missing, 6 fails against 5, then 7
    // matches 7.
    for (const auto& [t, i] : seen) {
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    EXPECT_FALSE(loop.isCurrent());
}

TEST_F(QtMainLoopDriverTest, JobsPostedBeforeTheLoopStartsRunFirstAndQtEventsInterleave) {
    MainLoop loop;
    std::vector<std::string> seen;
    // Each link starts the next and the last one quits, so the order is fixed without any waiting.
    loop.async([&] {
        seen.push_back("early job");
        // A Qt timer started by a job, which posts a job of the loop in turn.
        QTimer::singleShot(5, [&] {
            seen.push_back("qt timer");
            loop.async([&] {
                seen.push_back("job from qt");
                loop.quit();
            });
        });
    });
    QtMainLoopDriver(loop).run();
    EXPECT_EQ(seen, (std::vector<std::string>{"early job", "qt timer", "job from qt"}));
}

TEST_F(QtMainLoopDriverTest, TimersFireAtTheirDeadlinesOnATestClock) {
    ManualClock clock;
    MainLoop loop(clock);
    const int64_t start = clock.uptimeMs();
    std::vector<std::pair<std::string, int64_t>> fired;  // main thread only
    auto record = [&](const char* name) { return [&fired, &clock, name] { fired.emplace_back(name, clock.uptimeMs()); }; };
    auto late = loop.scheduleOnce(200, record("late"));
    auto early = loop.scheduleOnce(100, record("early"));
    auto alsoEarly = loop.scheduleOnce(100, record("alsoEarly"));
    auto cancelled = loop.scheduleOnce(150, record("cancelled"));
    auto afterQuit = loop.scheduleOnce(10'000, record("afterQuit"));

    std::vector<size_t> firedAtStep;
    std::thread driver([&] {
        // After each step, a timer due now: it runs after every timer already due (deadline, then order).
        auto barrier = [&] {
            std::promise<size_t> reached;
            // The count is taken on the loop's thread and handed over through the promise, so the
            // driver thread never touches `fired` while the loop runs.
            auto handle = loop.scheduleOnce(0, [&] { reached.set_value(fired.size()); });
            firedAtStep.push_back(reached.get_future().get());
        };
        // Also holds the driver until the loop is really running, before the clock first moves.
        barrier();
        clock.advance(99);
        barrier();
        clock.advance(1);
        barrier();
        // Posted while the clock still reads start + 100, ahead of the step that makes the 150
        // timer due. The job has to be served before that timer, or four would have fired instead
        // of three.
        loop.async([&] { cancelled.cancel(); });
        clock.advance(100);
        barrier();
        loop.async([&] { loop.quit(); });
    });
    QtMainLoopDriver(loop).run();
    driver.join();
    clock.advance(10'000);  // nothing runs once the loop has quit

    // Nothing at 0 and 99, both 100 ms timers at 100, then "late" at 200.
    EXPECT_EQ(firedAtStep, (std::vector<size_t>{0, 0, 2, 3}));
    EXPECT_EQ(fired, (std::vector<std::pair<std::string, int64_t>>{
                         {"early", start + 100}, {"alsoEarly", start + 100}, {"late", start + 200}}));
}

TEST_F(QtMainLoopDriverTest, TimersFireOnTheRealClockWithoutAnythingElseWakingTheLoop) {
    MainLoop loop;
    std::vector<std::string> seen;
    // Read before scheduling, so the difference can't come out below 30 unless the timer fires
    // early. There is no upper bound, as a busy machine may be late.
    const int64_t begin = loop.clock().uptimeMs();
    int64_t secondAt = 0;
    auto second = loop.scheduleOnce(30, [&] {
        seen.push_back("second");
        secondAt = loop.clock().uptimeMs();
        loop.quit();
    });
    auto first = loop.scheduleOnce(1, [&] { seen.push_back("first"); });
    QtMainLoopDriver(loop).run();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
    EXPECT_GE(secondAt - begin, 30);
}

TEST_F(QtMainLoopDriverTest, WatchedDescriptorsAreServedAddedAndDropped) {
    MainLoop loop;
    Pipe first, second;
    ASSERT_GE(first.read, 0);
    ASSERT_GE(second.read, 0);
    std::vector<std::string> seen;
    loop.watchFd(first.read, [&] {
        seen.push_back("first:" + first.take());
        EXPECT_TRUE(loop.isCurrent());
        // Watched from the loop itself while it runs; the first is let go.
        loop.watchFd(second.read, [&] {
            seen.push_back("second:" + second.take());
            loop.quit();
        });
        // Dropped from inside its own handler, and before the next put, so those bytes must stay
        // in the pipe for the take() at the end.
        loop.unwatchFd(first.read);
        first.put("unheard");
        second.put("b");
    });
    std::thread writer([&] { first.put("a"); });
    QtMainLoopDriver(loop).run();
    writer.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"first:a", "second:b"}));
    EXPECT_EQ(first.take(), "unheard");
}

TEST_F(QtMainLoopDriverTest, NothingRunsAfterQuit) {
    MainLoop loop;
    Pipe pipe;
    std::vector<std::string> seen;
    // Already due when the loop starts, yet the quitting job is expected to go first and leave it
    // unfired.
    auto due = loop.scheduleOnce(0, [&] { seen.push_back("timer"); });
    loop.watchFd(pipe.read, [&] { seen.push_back("descriptor"); });
    loop.async([&] {
        seen.push_back("quitting");
        pipe.put("x");
        // In the queue before quit() is called, like the job queued from outside: quitting drops
        // waiting jobs instead of draining them.
        loop.async([&] { seen.push_back("posted after quit"); });
        loop.quit();
    });
    loop.async([&] { seen.push_back("queued behind quit"); });
    bool qtEventAfterQuit = false;
    QTimer::singleShot(0, [&] { qtEventAfterQuit = true; });
    QtMainLoopDriver(loop).run();
    EXPECT_EQ(seen, std::vector<std::string>{"quitting"});
    // The Qt loop ended with the main loop; a later run returns at once.
    QtMainLoopDriver(loop).run();
    loop.async([&] { seen.push_back("posted once over"); });
    EXPECT_EQ(seen, std::vector<std::string>{"quitting"});
    // Qt's own queue is left to whoever runs Qt next.
    QCoreApplication::processEvents();
    // Holds whether the timer fired during a run or only in processEvents(); it just must not be
    // lost.
    EXPECT_TRUE(qtEventAfterQuit);
}

TEST_F(QtMainLoopDriverTest, QuitFromAnotherThreadEndsAnIdleLoop) {
    MainLoop loop;
    std::thread quitter([&] {
        // Gives the loop time to fall asleep, so that quit() has to wake it.
        std::this_thread::sleep_for(20ms);
        loop.quit();
    });
    const auto begin = std::chrono::steady_clock::now();
    QtMainLoopDriver(loop).run();
    quitter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(loop.hasQuit());
}

TEST_F(QtMainLoopDriverTest, AJobThatSpinsANestedQtLoopSeesNoOtherJobRunInsideIt) {
    MainLoop loop;
    std::vector<std::string> seen;
    loop.async([&] {
        seen.push_back("outer begins");
        loop.async([&] { seen.push_back("next job"); });
        auto fromThread = std::async(std::launch::async, [&] { loop.async([&] { seen.push_back("thread job"); }); });
        // Makes sure the thread's job is queued, behind "next job", before the nested loop starts;
        // both then have every chance to run too early.
        fromThread.wait();
        // As a modal menu would: Qt's events go on, the loop's jobs wait for this one.
        QEventLoop nested;
        int qtTicks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (++qtTicks == 3) nested.quit();
        });
        ticker.start(5);
        nested.exec();
        seen.push_back("outer ends after " + std::to_string(qtTicks) + " qt ticks");
        // Posted rather than called directly: quit() here would drop the two jobs still waiting.
        loop.async([&] { loop.quit(); });
    });
    QtMainLoopDriver(loop).run();
    EXPECT_EQ(seen, (std::vector<std::string>{"outer begins", "outer ends after 3 qt ticks", "next job", "thread job"}));
}
