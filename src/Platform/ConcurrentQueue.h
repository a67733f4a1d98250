#pragma once
// The shared concurrent queue: tasks start at once on a pooled thread and may run side by side.
//
// Used for work that may block for long (starting or stopping an audio capture) so that a serial queue
// never waits on it. Idle threads are kept for a while and reused. Thread-safe.
//
// A task is never lost and async() never throws. When the system refuses a new thread, the task waits for
// one of the pool's threads that is busy, or, with none alive, runs on the caller before async() returns:
// a caller must not hold anything the task takes.
#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Clock.h"

namespace pill {

class ConcurrentQueue {
public:
    static constexpr int64_t kIdleMs = 30000;

    // The process's pool, on the real clock; never destroyed.
    static ConcurrentQueue& shared();
    // A pool of its own, whose idle threads leave once they have waited `idleMs` on `clock`.
    explicit ConcurrentQueue(Clock& clock, int64_t idleMs = kIdleMs);
    // Idle threads leave at once; one still running a task finishes it and whatever is queued, and the
    // destructor waits for that.
    ~ConcurrentQueue();
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    void async(std::function<void()> task);
    // How many of the pool's threads are alive, idle or busy.
    int threadCount() const;

private:
    std::shared_ptr<struct ConcurrentPool> pool_;
    uint64_t wakeListener_ = 0;
};

}  // namespace pill
