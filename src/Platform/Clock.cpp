/*
 * Gives timed waits a real clock and a hand-driven one behind the same interface. The real one
 * turns a deadline into a timed wait; the manual one waits without a time-out and relies on its
 * wake listeners, called after each advance, to notify the waiters.
 */
#include "Platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <time.h>

namespace pill {

Clock& Clock::system() {
    // Never destroyed: work finishing on detached threads (a dropped capture's teardown) may still read
    // it while the process exits.
    static SystemClock* clock = new SystemClock;
    return *clock;
}

static int64_t readClockMs(clockid_t id) {
    // Whole milliseconds, rounded down: 2 s and 999,999,999 ns give 2999.
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

int64_t SystemClock::uptimeMs() const { return readClockMs(CLOCK_MONOTONIC); }

int64_t SystemClock::epochMs() const { return readClockMs(CLOCK_REALTIME); }

void SystemClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            int64_t deadlineUptimeMs) {
    // steady_clock is CLOCK_MONOTONIC on Linux, the same clock as uptimeMs().
    int64_t left = deadlineUptimeMs - uptimeMs();
    // A deadline already reached returns at once, without releasing the lock.
    if (left <= 0) return;
    cv.wait_for(lock, std::chrono::milliseconds(left));
}

ManualClock::ManualClock(int64_t startUptimeMs, int64_t startEpochMs)
    : uptime_(startUptimeMs), epoch_(startEpochMs) {}

int64_t ManualClock::uptimeMs() const {
    std::lock_guard<std::mutex> g(mutex_);
    return uptime_;
}

int64_t ManualClock::epochMs() const {
    std::lock_guard<std::mutex> g(mutex_);
    return epoch_;
}

// The caller's lock is held from the time check until the wait begins, so a listener that takes
// the same mutex before notifying cannot slip in between.
void ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            int64_t deadlineUptimeMs) {
    if (uptimeMs() >= deadlineUptimeMs) return;
    cv.wait(lock);
}

uint64_t ManualClock::addWakeListener(std::function<void()> wake) {
    std::lock_guard<std::mutex> g(mutex_);
    uint64_t id = nextId_++;
    listeners_.emplace_back(id, std::move(wake));
    return id;
}

// Waits for a running advance to finish its calls, so a listener must not remove itself or another
// from within its call. Both functions take callMutex_ before mutex_.
void ManualClock::removeWakeListener(uint64_t id) {
    std::lock_guard<std::mutex> calls(callMutex_);
    std::lock_guard<std::mutex> g(mutex_);
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [id](const auto& l) { return l.first == id; }),
                     listeners_.end());
}

void ManualClock::advance(int64_t ms) {
    std::lock_guard<std::mutex> calls(callMutex_);
    // Copied under mutex_ and called after its release, so that listeners can read the new time.
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard<std::mutex> g(mutex_);
        uptime_ += ms;
        epoch_ += ms;
        for (auto& l : listeners_) wakes.push_back(l.second);
    }
    for (auto& w : wakes) w();
}

// Wakes nobody, because deadlines are measured in uptime, which stays the same.
void ManualClock::stepEpoch(int64_t ms) {
    std::lock_guard<std::mutex> g(mutex_);
    epoch_ += ms;
}

}  // namespace pill
