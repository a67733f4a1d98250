#pragma once
// A counting semaphore whose time-out reads an injected Clock, so a test can expire it by advancing time.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "Platform/Clock.h"

namespace pill {

class Semaphore {
public:
    explicit Semaphore(Clock& clock = Clock::system(), int initial = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    // True when signalled before `timeoutMs` passed on the clock; false on time-out.
    bool wait(int64_t timeoutMs);
    // True when signalled before the clock reaches `deadlineMs` (an uptime); false once it has.
    bool waitUntil(int64_t deadlineMs);
    void wait();

private:
    Clock& clock_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
    uint64_t wakeListener_ = 0;
};

// Hands `start` a completion for work it sets going elsewhere (another queue or thread), and waits at most
// `timeoutMs` on `clock` for the work to call it: true when it did. The time runs from the call, so what
// the work does before it is waited for (even on another thread) counts towards it. The work may outlive the wait and call
// its completion later, or never: what it keeps then holds neither the waiter nor the clock.
bool waitForCompletion(Clock& clock, int64_t timeoutMs, const std::function<void(std::function<void()> done)>& start);

}  // namespace pill
