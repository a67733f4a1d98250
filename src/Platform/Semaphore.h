#pragma once
// A counting semaphore whose time-out reads an injected Clock, so a test can expire it by advancing time.
#include <condition_variable>
#include <cstdint>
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
    void wait();

private:
    Clock& clock_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
    uint64_t wakeListener_ = 0;
};

}  // namespace pill
