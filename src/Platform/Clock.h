#pragma once
// Time as every time-out, watchdog and timer of the helper reads it.
//
// uptimeMs() is monotonic and stops during suspend (CLOCK_MONOTONIC, like macOS uptime); epochMs() is
// wall-clock milliseconds since 1970. Code takes a Clock& so that tests drive time with ManualClock
// instead of sleeping. Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace pill {

class Clock {
public:
    virtual ~Clock() = default;
    virtual int64_t uptimeMs() const = 0;
    virtual int64_t epochMs() const = 0;

    // Blocks on `cv` (whose mutex `lock` holds) until notified or until uptimeMs() reaches
    // `deadlineUptimeMs`; may wake spuriously. Waiters re-check their condition and the time.
    virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           int64_t deadlineUptimeMs) = 0;

    // Called whenever time jumps (a test clock's advance) so that waiters re-check their deadlines.
    // Returns an id for removeWakeListener. The real clock never jumps and never calls them.
    virtual uint64_t addWakeListener(std::function<void()> wake) = 0;
    virtual void removeWakeListener(uint64_t id) = 0;

    // The process-wide real clock.
    static Clock& system();
};

class SystemClock final : public Clock {
public:
    int64_t uptimeMs() const override;
    int64_t epochMs() const override;
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   int64_t deadlineUptimeMs) override;
    uint64_t addWakeListener(std::function<void()>) override { return 0; }
    void removeWakeListener(uint64_t) override {}
};

// A clock that moves only when told. Waiting on it never times out by itself: advance() wakes every
// waiter, which then sees the new time.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t startUptimeMs = 1'000'000, int64_t startEpochMs = 1'700'000'000'000);
    int64_t uptimeMs() const override;
    int64_t epochMs() const override;
    void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   int64_t deadlineUptimeMs) override;
    uint64_t addWakeListener(std::function<void()> wake) override;
    void removeWakeListener(uint64_t id) override;

    void advance(int64_t ms);
    // Moves the wall clock alone, as a clock step by the user or NTP does.
    void stepEpoch(int64_t ms);

private:
    mutable std::mutex mutex_;
    // Held while listeners run, so that a removed listener is never called after removal returns.
    std::mutex callMutex_;
    int64_t uptime_;
    int64_t epoch_;
    uint64_t nextId_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> listeners_;
};

}  // namespace pill
