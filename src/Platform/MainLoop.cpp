/*
 * Runs posted jobs, one-shot timers and descriptor callbacks on one thread, either in the blocking
 * loop of run() or one pass at a time through runPending(). Other threads change a queue or map
 * under its mutex and then write to an eventfd, which ends the poll. Jobs and watched descriptors
 * share one mutex; timers have their own, in a block that handles reach through a weak pointer, so
 * a handle may outlive the loop. Callbacks run with no lock held and may therefore post, schedule,
 * cancel or watch.
 */
#include "Platform/MainLoop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace pill {

// A timer that has fired or was cancelled has no entry in deadlineOf, so a late cancel does
// nothing.
void MainLoopTimers::cancel(uint64_t id) {
    std::lock_guard<std::mutex> g(mutex);
    auto it = deadlineOf.find(id);
    if (it == deadlineOf.end()) return;
    byDeadline.erase({it->second, id});
    deadlineOf.erase(it);
}

MainLoopTimer& MainLoopTimer::operator=(MainLoopTimer&& other) noexcept {
    if (this != &other) {
        cancel();
        timers_ = std::move(other.timers_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void MainLoopTimer::cancel() {
    if (id_ == 0) return;
    if (auto timers = timers_.lock()) timers->cancel(id_);
    id_ = 0;
    timers_.reset();
}

MainLoop::MainLoop(Clock& clock) : clock_(clock), timers_(std::make_shared<MainLoopTimers>()) {
    // Non-blocking, so the loops that drain it end once the counter is zero.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A test clock that jumps makes timers due without any job being posted.
    wakeListener_ = clock_.addWakeListener([this] { wake(); });
}

MainLoop::~MainLoop() {
    // The listener writes to wakeFd_, so it goes before the descriptor is closed and its number
    // can be reused.
    clock_.removeWakeListener(wakeListener_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void MainLoop::wake() {
    uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(wakeFd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void MainLoop::async(std::function<void()> job) {
    if (quit_.load()) return;
    {
        std::lock_guard<std::mutex> g(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake();
}

MainLoopTimer MainLoop::scheduleOnce(int64_t delayMs, std::function<void()> job) {
    // A negative delay counts as 0. At uptime 1000 a delay of 250 gives the key (1250, id), and
    // the rising id keeps equal deadlines in scheduling order.
    const int64_t deadline = clock_.uptimeMs() + std::max<int64_t>(delayMs, 0);
    uint64_t id;
    {
        std::lock_guard<std::mutex> g(timers_->mutex);
        id = timers_->nextId++;
        timers_->byDeadline.emplace(std::make_pair(deadline, id), std::move(job));
        timers_->deadlineOf.emplace(id, deadline);
    }
    wake();  // the loop may be waiting for a later deadline
    return MainLoopTimer(timers_, id);
}

void MainLoop::watchFd(int fd, std::function<void()> onReadable) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        watched_[fd] = std::move(onReadable);
        ++watchGeneration_;
    }
    wake();
}

void MainLoop::unwatchFd(int fd) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        watched_.erase(fd);
        ++watchGeneration_;
    }
    wake();
}

std::vector<int> MainLoop::watchedFds() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<int> fds;
    fds.reserve(watched_.size());
    for (const auto& entry : watched_) fds.push_back(entry.first);
    return fds;
}

bool MainLoop::runWatched(int fd) {
    if (quit_.load()) return false;
    std::function<void()> callback;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = watched_.find(fd);
        // Copied, because the callback may unwatch its own descriptor and so destroy the map's
        // copy while it runs.
        if (it != watched_.end()) callback = it->second;
    }
    if (!callback) return false;
    callback();
    return true;
}

MainLoop::DrivenScope::DrivenScope(MainLoop& loop)
    : loop_(loop), previous_(loop.runner_.exchange(std::this_thread::get_id())) {}

MainLoop::DrivenScope::~DrivenScope() { loop_.runner_.store(previous_); }

void MainLoop::quit() {
    quit_.store(true);
    wake();
}

bool MainLoop::runDueTimers(int64_t now) {
    bool ran = false;
    // Takes one timer per turn, so a handler can still cancel another that is due in the same
    // pass. With now at 2000, deadlines 1990 and 2000 run and 2001 stays.
    while (!quit_.load()) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> g(timers_->mutex);
            auto first = timers_->byDeadline.begin();
            if (first == timers_->byDeadline.end() || first->first.first > now) break;
            job = std::move(first->second);
            timers_->deadlineOf.erase(first->first.second);
            timers_->byDeadline.erase(first);
        }
        ran = true;
        if (job) job();
    }
    return ran;
}

std::optional<int64_t> MainLoop::nextDeadline() const {
    std::lock_guard<std::mutex> g(timers_->mutex);
    if (timers_->byDeadline.empty()) return std::nullopt;
    return timers_->byDeadline.begin()->first.first;
}

bool MainLoop::runPending() {
    const auto previousRunner = runner_.exchange(std::this_thread::get_id());
    uint64_t count;
    // Drained before the jobs are taken: a job posted later leaves the descriptor readable for the
    // next pass. Draining afterwards could swallow the wake of a job still queued.
    while (::read(wakeFd_, &count, sizeof count) > 0) {
    }
    // The time is read before the jobs are taken: a timer that comes due after that point may have come due
    // after a job that is not taken yet, and waits for the next pass, so it never overtakes that job.
    const int64_t now = clock_.uptimeMs();
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> g(mutex_);
        jobs.swap(jobs_);
    }
    bool ran = !jobs.empty();
    for (auto& job : jobs) {
        if (quit_.load()) break;
        job();
    }
    // The call stands first so that `||` cannot skip the timers when jobs ran.
    ran = runDueTimers(now) || ran;
    runner_.store(previousRunner);
    return ran;
}

void MainLoop::run() {
    runner_.store(std::this_thread::get_id());
    std::vector<pollfd> fds;
    while (!quit_.load()) {
        const int64_t now = clock_.uptimeMs();  // before the jobs are taken, as in runPending()
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> g(mutex_);
            jobs.swap(jobs_);
            fds.clear();
            fds.push_back(pollfd{wakeFd_, POLLIN, 0});
            // Built under the lock that takes the jobs: any later job or watch change also writes
            // to wakeFd_, so the poll below cannot sleep through it.
            for (auto& [fd, cb] : watched_) fds.push_back(pollfd{fd, POLLIN, 0});
        }
        for (auto& job : jobs) {
            if (quit_.load()) break;
            job();
        }
        if (quit_.load()) break;
        const bool firedTimers = runDueTimers(now);
        if (quit_.load()) break;
        if (!jobs.empty() || firedTimers) continue;  // they may have posted more work or changed the watch list
        int timeoutMs = -1;
        if (auto deadline = nextDeadline()) {
            // Deadline 5000 at uptime 4800 waits 200 ms; an overdue one waits 0. A wait cut to
            // INT_MAX just goes round again.
            timeoutMs = static_cast<int>(std::clamp<int64_t>(*deadline - clock_.uptimeMs(), 0, INT_MAX));
        }
        int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n <= 0) continue;  // a deadline passed, or EINTR
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            while (::read(wakeFd_, &count, sizeof count) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            // Hang-ups and errors count too. runWatched() looks the descriptor up again, so one
            // that an earlier callback unwatched is skipped.
            if (fds[i].revents) runWatched(fds[i].fd);
        }
    }
    runner_.store(std::thread::id{});
}

}  // namespace pill
