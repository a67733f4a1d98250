#pragma once
// A serial dispatch queue: one thread, FIFO tasks, one-shot and repeating timers on an injected Clock.
//
// Tasks and timer handlers run one at a time on the queue's own thread, in the order they were
// submitted; a timer that is due runs before the next task (but see scheduleRepeating() for one whose
// handler ran past its next firing). Every method is thread-safe. sync() from the queue's own thread
// would deadlock and traps instead. Destroying the queue cancels its timers, drops tasks not yet started
// and joins the thread; destroyed inside one of its own tasks (its last owner let go there), it leaves the
// thread to end once that task returns. Creating a queue throws std::system_error, naming it, when the
// system refuses it a thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Clock.h"

namespace pill {

class SerialQueue;

// Owns one scheduled timer; cancels it when destroyed or reassigned. Move-only.
class QueueTimer {
public:
    QueueTimer() = default;
    ~QueueTimer() { cancel(); }
    QueueTimer(QueueTimer&& other) noexcept;
    QueueTimer& operator=(QueueTimer&& other) noexcept;
    QueueTimer(const QueueTimer&) = delete;
    QueueTimer& operator=(const QueueTimer&) = delete;

    // After cancel() returns the handler does not start again (one already running finishes).
    void cancel();
    explicit operator bool() const { return id_ != 0; }

private:
    friend class SerialQueue;
    QueueTimer(std::weak_ptr<struct SerialQueueCore> core, uint64_t id) : core_(std::move(core)), id_(id) {}
    std::weak_ptr<struct SerialQueueCore> core_;
    uint64_t id_ = 0;
};

class SerialQueue {
public:
    explicit SerialQueue(std::string label, Clock& clock = Clock::system());
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> task);
    // Runs `task` on the queue and waits for it to finish.
    void sync(const std::function<void()>& task);
    template <typename T>
    T syncValue(const std::function<T()>& task) {
        T result{};
        sync([&] { result = task(); });
        return result;
    }

    // Runs `task` once, `delayMs` after now on the queue's clock.
    void asyncAfter(int64_t delayMs, std::function<void()> task);
    // A cancellable one-shot timer.
    [[nodiscard]] QueueTimer scheduleOnce(int64_t delayMs, std::function<void()> handler);
    // Fires every `intervalMs` starting `firstDelayMs` from now. A late firing is not repeated to catch up;
    // `leewayMs` is accepted for the real clock's sake and may delay a firing by at most that much. A
    // handler that runs past its next firing is late too: it fires once more as soon as the tasks queued
    // while it ran have run.
    [[nodiscard]] QueueTimer scheduleRepeating(int64_t firstDelayMs, int64_t intervalMs, int64_t leewayMs,
                                               std::function<void()> handler);

    bool isCurrent() const;
    Clock& clock() const { return clock_; }
    const std::string& label() const { return label_; }

private:
    std::string label_;
    Clock& clock_;
    std::shared_ptr<SerialQueueCore> core_;
    std::thread thread_;
    uint64_t wakeListener_ = 0;
};

// State shared between a queue and its timers' owners.
struct SerialQueueCore {
    struct Timer {
        int64_t deadline = 0;
        int64_t interval = 0;  // 0 for one-shot
        uint64_t order = 0;
        std::shared_ptr<std::function<void()>> handler;
        // Not to fire before this many tasks have been taken from the queue (see scheduleRepeating()).
        uint64_t afterTasks = 0;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    uint64_t tasksQueued = 0;  // ever
    uint64_t tasksRun = 0;     // ever taken from `tasks`
    std::map<uint64_t, Timer> timers;
    uint64_t nextTimerId = 1;
    bool stopping = false;
    std::thread::id threadId;
    // Id of the timer whose handler is running, so cancel() from inside it is honoured.
    uint64_t runningTimer = 0;
    std::condition_variable idle;
    void cancelTimer(uint64_t id);
};

}  // namespace pill
