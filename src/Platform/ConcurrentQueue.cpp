#include "Platform/ConcurrentQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "Platform/ThreadStart.h"

namespace pill {

struct ConcurrentPool {
    ConcurrentPool(Clock& c, int64_t idle) : clock(c), idleMs(idle) {}

    Clock& clock;
    const int64_t idleMs;
    std::mutex mutex;
    std::condition_variable cv;
    // Signalled when a thread leaves.
    std::condition_variable left;
    std::deque<std::function<void()>> tasks;
    int idle = 0;
    int threads = 0;
    bool closing = false;

    static void work(const std::shared_ptr<ConcurrentPool>& pool) {
        ConcurrentPool& p = *pool;
        std::unique_lock<std::mutex> lock(p.mutex);
        while (true) {
            if (p.tasks.empty()) {
                ++p.idle;
                const int64_t deadline = p.clock.uptimeMs() + p.idleMs;
                while (p.tasks.empty() && !p.closing && p.clock.uptimeMs() < deadline) {
                    p.clock.waitUntil(p.cv, lock, deadline);
                }
                --p.idle;
                if (p.tasks.empty()) break;  // idle too long, or the pool closes: let the thread go
            }
            auto task = std::move(p.tasks.front());
            p.tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
        --p.threads;
        p.left.notify_all();
    }
};

ConcurrentQueue& ConcurrentQueue::shared() {
    // Never destroyed: at exit its destructor would wait for tasks still running.
    static ConcurrentQueue* q = new ConcurrentQueue(Clock::system());
    return *q;
}

ConcurrentQueue::ConcurrentQueue(Clock& clock, int64_t idleMs)
    : pool_(std::make_shared<ConcurrentPool>(clock, idleMs)) {
    std::weak_ptr<ConcurrentPool> weak = pool_;
    wakeListener_ = clock.addWakeListener([weak] {
        if (auto pool = weak.lock()) {
            std::lock_guard<std::mutex> g(pool->mutex);
            pool->cv.notify_all();
        }
    });
}

ConcurrentQueue::~ConcurrentQueue() {
    pool_->clock.removeWakeListener(wakeListener_);
    std::unique_lock<std::mutex> lock(pool_->mutex);
    pool_->closing = true;
    pool_->cv.notify_all();
    pool_->left.wait(lock, [&] { return pool_->threads == 0; });
}

void ConcurrentQueue::async(std::function<void()> task) {
    ConcurrentPool& p = *pool_;
    std::unique_lock<std::mutex> lock(p.mutex);
    p.tasks.push_back(std::move(task));
    // Every task starts at once: a busy pool grows rather than making a task wait behind a blocked one.
    if (p.idle >= static_cast<int>(p.tasks.size())) {
        p.cv.notify_one();
        return;
    }
    try {
        startThread([pool = pool_] { ConcurrentPool::work(pool); }).detach();
        ++p.threads;
        return;
    } catch (const std::system_error&) {
        // The system refuses a thread (the user's process limit, no memory for a stack). A thread of the
        // pool that is busy takes the task once it is free; with none alive, nothing ever would, and the
        // caller runs it.
    }
    if (p.threads > 0) return;
    auto own = std::move(p.tasks.back());
    p.tasks.pop_back();
    lock.unlock();
    own();
}

int ConcurrentQueue::threadCount() const {
    std::lock_guard<std::mutex> g(pool_->mutex);
    return pool_->threads;
}

}  // namespace pill
