#include "Platform/SerialQueue.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include <system_error>

#include "Platform/ThreadStart.h"

namespace pill {

void SerialQueueCore::cancelTimer(uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex);
    timers.erase(id);
    // A handler running on another thread finishes before cancel() returns, so the owner may free what
    // it captured. Inside its own handler, cancelling just stops later firings.
    if (runningTimer == id && threadId != std::this_thread::get_id()) {
        idle.wait(lock, [&] { return runningTimer != id; });
    }
}

QueueTimer::QueueTimer(QueueTimer&& other) noexcept : core_(std::move(other.core_)), id_(other.id_) {
    other.id_ = 0;
}

QueueTimer& QueueTimer::operator=(QueueTimer&& other) noexcept {
    if (this != &other) {
        cancel();
        core_ = std::move(other.core_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void QueueTimer::cancel() {
    if (id_ == 0) return;
    if (auto core = core_.lock()) core->cancelTimer(id_);
    id_ = 0;
    core_.reset();
}

SerialQueue::SerialQueue(std::string label, Clock& clock)
    : label_(std::move(label)), clock_(clock), core_(std::make_shared<SerialQueueCore>()) {
    std::weak_ptr<SerialQueueCore> weak = core_;
    wakeListener_ = clock_.addWakeListener([weak] {
        if (auto core = weak.lock()) {
            std::lock_guard<std::mutex> g(core->mutex);
            core->cv.notify_all();
        }
    });
    // The thread uses nothing of this object: a queue let go inside one of its own tasks is gone while
    // that task still runs (see the destructor).
    auto run = [core = core_, clock = &clock_, name = label_.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        std::unique_lock<std::mutex> lock(core->mutex);
        core->threadId = std::this_thread::get_id();
        while (true) {
            if (core->stopping) break;
            // Due timers first, earliest deadline first, so a task submitted after time moved past a
            // deadline sees that timer's effect; a timer waiting for the tasks ahead of it lets them run.
            int64_t now = clock->uptimeMs();
            uint64_t dueId = 0;
            const SerialQueueCore::Timer* due = nullptr;
            int64_t nextDeadline = INT64_MAX;
            for (auto& [id, t] : core->timers) {
                if (t.afterTasks > core->tasksRun) continue;
                if (t.deadline <= now) {
                    if (!due || t.deadline < due->deadline ||
                        (t.deadline == due->deadline && t.order < due->order)) {
                        due = &t;
                        dueId = id;
                    }
                } else if (t.deadline < nextDeadline) {
                    nextDeadline = t.deadline;
                }
            }
            if (due) {
                auto handler = due->handler;
                if (due->interval > 0) {
                    auto& t = core->timers[dueId];
                    t.deadline += t.interval;
                    if (t.deadline <= now) t.deadline = now + t.interval;
                } else {
                    core->timers.erase(dueId);
                }
                core->runningTimer = dueId;
                lock.unlock();
                (*handler)();
                handler.reset();  // a one-shot timer's captured state goes here too, outside the lock
                lock.lock();
                core->runningTimer = 0;
                core->idle.notify_all();
                // A handler that ran past its next firing fires once more at once, as a late firing does,
                // but only after the tasks queued meanwhile: else a handler that always takes longer than
                // its interval would keep every task out.
                if (auto it = core->timers.find(dueId); it != core->timers.end() && it->second.interval > 0 &&
                                                        it->second.deadline <= clock->uptimeMs()) {
                    it->second.afterTasks = core->tasksQueued;
                }
                continue;
            }
            if (!core->tasks.empty()) {
                auto task = std::move(core->tasks.front());
                core->tasks.pop_front();
                ++core->tasksRun;
                lock.unlock();
                task();
                task = nullptr;  // captured state is released on the queue, outside the lock
                lock.lock();
                continue;
            }
            if (nextDeadline == INT64_MAX) {
                core->cv.wait(lock);
            } else {
                clock->waitUntil(core->cv, lock, nextDeadline);
            }
        }
    };
    try {
        thread_ = startThread(std::move(run));
    } catch (const std::system_error& e) {
        // Nothing can run without the thread: the one creating the queue learns so, with the queue's name.
        clock_.removeWakeListener(wakeListener_);
        throw std::system_error(e.code(), "could not start a thread for " + label_);
    }
}

SerialQueue::~SerialQueue() {
    const bool own = isCurrent();
    clock_.removeWakeListener(wakeListener_);
    {
        std::lock_guard<std::mutex> g(core_->mutex);
        core_->stopping = true;
        core_->timers.clear();
        core_->cv.notify_all();
    }
    if (own) {
        // Its last owner let go inside one of its tasks: the thread cannot join itself, and needs no other
        // thread to end. It ends once that task returns.
        thread_.detach();
    } else {
        thread_.join();
    }
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> g(core_->mutex);
        dropped.swap(core_->tasks);
    }
}

void SerialQueue::async(std::function<void()> task) {
    std::lock_guard<std::mutex> g(core_->mutex);
    core_->tasks.push_back(std::move(task));
    ++core_->tasksQueued;
    core_->cv.notify_all();
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        std::fprintf(stderr, "SerialQueue::sync on its own queue (%s)\n", label_.c_str());
        std::abort();
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    async([&] {
        task();
        std::lock_guard<std::mutex> g(doneMutex);
        done = true;
        doneCv.notify_all();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
}

void SerialQueue::asyncAfter(int64_t delayMs, std::function<void()> task) {
    std::lock_guard<std::mutex> g(core_->mutex);
    uint64_t id = core_->nextTimerId++;
    core_->timers[id] = SerialQueueCore::Timer{clock_.uptimeMs() + std::max<int64_t>(0, delayMs), 0, id,
                                               std::make_shared<std::function<void()>>(std::move(task))};
    core_->cv.notify_all();
}

QueueTimer SerialQueue::scheduleOnce(int64_t delayMs, std::function<void()> handler) {
    std::lock_guard<std::mutex> g(core_->mutex);
    uint64_t id = core_->nextTimerId++;
    core_->timers[id] = SerialQueueCore::Timer{clock_.uptimeMs() + std::max<int64_t>(0, delayMs), 0, id,
                                               std::make_shared<std::function<void()>>(std::move(handler))};
    core_->cv.notify_all();
    return QueueTimer(core_, id);
}

QueueTimer SerialQueue::scheduleRepeating(int64_t firstDelayMs, int64_t intervalMs, int64_t /*leewayMs*/,
                                          std::function<void()> handler) {
    std::lock_guard<std::mutex> g(core_->mutex);
    uint64_t id = core_->nextTimerId++;
    core_->timers[id] =
        SerialQueueCore::Timer{clock_.uptimeMs() + std::max<int64_t>(0, firstDelayMs),
                               std::max<int64_t>(1, intervalMs), id,
                               std::make_shared<std::function<void()>>(std::move(handler))};
    core_->cv.notify_all();
    return QueueTimer(core_, id);
}

bool SerialQueue::isCurrent() const {
    std::lock_guard<std::mutex> g(core_->mutex);
    return core_->threadId == std::this_thread::get_id();
}

}  // namespace pill
