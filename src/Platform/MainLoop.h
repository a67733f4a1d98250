#pragma once
// The main thread's run loop: the queue on which the application core, its stores and the SIGTERM
// handler run.
//
// async() may be called from any thread; run() executes jobs on the calling thread (the main thread) in
// submission order, plus callbacks for watched file descriptors and one-shot timers, until quit(). Jobs
// posted after quit() are dropped.
//
// Timers read the loop's Clock (monotonic uptime), so a test drives them with a ManualClock: advancing it
// wakes the loop, and runPending() runs what is due without blocking. A timer runs after the jobs that
// were queued when it came due; timers due at once run in deadline order, then in scheduling order.
//
// A toolkit's own event loop can serve this one in place of run(), with the same order: while a
// DrivenScope lives on its thread, it watches wakeFd() and calls runPending() when it is readable, watches
// watchedFds() (again whenever watchGeneration() changes) and calls runWatched() for a readable one, wakes
// itself at nextDeadline(), and ends once hasQuit().
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Clock.h"

namespace pill {

struct MainLoopTimers;

// Owns one scheduled timer; cancels it when destroyed or reassigned. Move-only; any thread.
class MainLoopTimer {
public:
    MainLoopTimer() = default;
    ~MainLoopTimer() { cancel(); }
    MainLoopTimer(MainLoopTimer&& other) noexcept
        : timers_(std::move(other.timers_)), id_(std::exchange(other.id_, 0)) {}
    MainLoopTimer& operator=(MainLoopTimer&& other) noexcept;
    MainLoopTimer(const MainLoopTimer&) = delete;
    MainLoopTimer& operator=(const MainLoopTimer&) = delete;

    // After cancel() the handler does not run (cancelling from the loop's thread is always in time).
    void cancel();
    explicit operator bool() const { return id_ != 0; }

private:
    friend class MainLoop;
    MainLoopTimer(std::weak_ptr<MainLoopTimers> timers, uint64_t id) : timers_(std::move(timers)), id_(id) {}
    std::weak_ptr<MainLoopTimers> timers_;
    uint64_t id_ = 0;
};

class MainLoop {
public:
    explicit MainLoop(Clock& clock = Clock::system());
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    void async(std::function<void()> job);
    // Runs `job` once on the loop, `delayMs` from now on the loop's clock, unless the handle is cancelled
    // or dropped first.
    [[nodiscard]] MainLoopTimer scheduleOnce(int64_t delayMs, std::function<void()> job);
    // Calls `onReadable` on the loop whenever `fd` can be read (or hung up). The loop does not own fd.
    void watchFd(int fd, std::function<void()> onReadable);
    void unwatchFd(int fd);

    // Runs until quit(); returns at once if quit() was already called.
    void run();
    // Runs the jobs queued so far and the timers due now, on the calling thread, without waiting.
    // True when anything ran. Watched descriptors are left to run() (or runWatched()).
    bool runPending();
    void quit();
    bool isCurrent() const { return runner_ == std::this_thread::get_id(); }
    bool hasQuit() const { return quit_.load(); }
    Clock& clock() const { return clock_; }
    // Readable whenever a job was posted, a timer scheduled, a descriptor watched or unwatched, quit()
    // called or the clock jumped.
    int wakeFd() const { return wakeFd_; }

    // For a toolkit's event loop that serves this one (see above).
    // The descriptors watched now, and a number that changes whenever that list changes.
    std::vector<int> watchedFds() const;
    uint64_t watchGeneration() const { return watchGeneration_.load(); }
    // Calls the callback of a watched descriptor, unless the loop has quit. False when nothing ran.
    bool runWatched(int fd);
    // The uptime at which the next timer comes due, on the loop's clock.
    std::optional<int64_t> nextDeadline() const;
    // While it lives, the calling thread is the loop's thread (isCurrent()), as during run().
    class DrivenScope {
    public:
        explicit DrivenScope(MainLoop& loop);
        ~DrivenScope();
        DrivenScope(const DrivenScope&) = delete;
        DrivenScope& operator=(const DrivenScope&) = delete;

    private:
        MainLoop& loop_;
        std::thread::id previous_;
    };

private:
    void wake();
    // Runs the timers due at `now`, a time read before this pass took its jobs.
    bool runDueTimers(int64_t now);

    Clock& clock_;
    uint64_t wakeListener_ = 0;
    int wakeFd_ = -1;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::map<int, std::function<void()>> watched_;
    std::atomic<uint64_t> watchGeneration_{0};
    std::shared_ptr<MainLoopTimers> timers_;
    std::atomic<bool> quit_{false};
    std::atomic<std::thread::id> runner_{};
};

// The timers of one loop, shared with their handles.
struct MainLoopTimers {
    std::mutex mutex;
    // Keyed by (deadline, id): the first entry is the next one due.
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> byDeadline;
    std::map<uint64_t, int64_t> deadlineOf;
    uint64_t nextId = 1;
    void cancel(uint64_t id);
};

}  // namespace pill
