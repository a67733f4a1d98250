#include "Platform/Semaphore.h"

namespace pill {

Semaphore::Semaphore(Clock& clock, int initial) : clock_(clock), count_(initial) {
    wakeListener_ = clock_.addWakeListener([this] {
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

bool Semaphore::wait(int64_t timeoutMs) {
    int64_t deadline = clock_.uptimeMs() + timeoutMs;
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

}  // namespace pill
