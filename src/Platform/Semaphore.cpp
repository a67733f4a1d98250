/*
 * Counts signals under one mutex; waiters sleep until the count is positive or, when timed, the
 * clock reaches their deadline. A time-out becomes a fixed deadline first, so early wake-ups don't
 * extend it. waitForCompletion builds a one-shot wait on top.
 */
#include "Platform/Semaphore.h"

#include <memory>

namespace pill {

Semaphore::Semaphore(Clock& clock, int initial) : clock_(clock), count_(initial) {
    wakeListener_ = clock_.addWakeListener([this] {
        // A waiter holds this mutex from its look at the clock until it waits, so the wake cannot
        // slip in between.
        std::lock_guard<std::mutex> g(mutex_);
        cv_.notify_all();
    });
}

Semaphore::~Semaphore() { clock_.removeWakeListener(wakeListener_); }

void Semaphore::signal() {
    std::lock_guard<std::mutex> g(mutex_);
    ++count_;
    cv_.notify_one();
}

bool Semaphore::wait(int64_t timeoutMs) { return waitUntil(clock_.uptimeMs() + timeoutMs); }

bool Semaphore::waitUntil(int64_t deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (count_ == 0) {
        if (clock_.uptimeMs() >= deadline) return false;
        clock_.waitUntil(cv_, lock, deadline);
    }
    --count_;
    return true;
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return count_ > 0; });
    --count_;
}

bool waitForCompletion(Clock& clock, int64_t timeoutMs, const std::function<void(std::function<void()> done)>& start) {
    // The semaphore stays with the waiter (it listens to the clock); the work reaches it only while it waits.
    struct Rendezvous {
        std::mutex mutex;
        Semaphore* waiter = nullptr;
        bool done = false;
    };
    const int64_t deadline = clock.uptimeMs() + timeoutMs;
    auto rendezvous = std::make_shared<Rendezvous>();
    Semaphore finished(clock);
    rendezvous->waiter = &finished;
    start([rendezvous] {
        // Held across signal(), so the waiter cannot clear the pointer and destroy its semaphore
        // mid-call.
        std::lock_guard<std::mutex> g(rendezvous->mutex);
        rendezvous->done = true;
        if (rendezvous->waiter) rendezvous->waiter->signal();
    });
    finished.waitUntil(deadline);
    std::lock_guard<std::mutex> g(rendezvous->mutex);
    rendezvous->waiter = nullptr;
    // Not waitUntil's result: a completion arriving after the time-out but before this lock still
    // counts.
    return rendezvous->done;
}

}  // namespace pill
