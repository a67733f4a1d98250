#include "Platform/ConcurrentQueue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pill {

namespace {
struct Pool {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    int idle = 0;

    void worker() {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            if (tasks.empty()) {
                ++idle;
                bool got = cv.wait_for(lock, std::chrono::seconds(30), [&] { return !tasks.empty(); });
                --idle;
                if (!got) return;  // idle too long: let the thread go
            }
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }
};

Pool& pool() {
    // Never destroyed: detached workers may still touch it while the process exits.
    static Pool* p = new Pool;
    return *p;
}
}  // namespace

ConcurrentQueue& ConcurrentQueue::shared() {
    static ConcurrentQueue q;
    return q;
}

void ConcurrentQueue::async(std::function<void()> task) {
    Pool& p = pool();
    std::lock_guard<std::mutex> g(p.mutex);
    p.tasks.push_back(std::move(task));
    // Every task starts at once: a busy pool grows rather than making a task wait behind a blocked one.
    if (p.idle >= static_cast<int>(p.tasks.size())) {
        p.cv.notify_one();
    } else {
        std::thread([&p] { p.worker(); }).detach();
    }
}

}  // namespace pill
