#include "Platform/MainLoop.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace pill {

MainLoop::MainLoop() { wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

MainLoop::~MainLoop() {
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

void MainLoop::watchFd(int fd, std::function<void()> onReadable) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        watched_[fd] = std::move(onReadable);
    }
    wake();
}

void MainLoop::unwatchFd(int fd) {
    std::lock_guard<std::mutex> g(mutex_);
    watched_.erase(fd);
}

void MainLoop::quit() {
    quit_.store(true);
    wake();
}

void MainLoop::run() {
    runner_.store(std::this_thread::get_id());
    std::vector<pollfd> fds;
    while (!quit_.load()) {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> g(mutex_);
            jobs.swap(jobs_);
            fds.clear();
            fds.push_back(pollfd{wakeFd_, POLLIN, 0});
            for (auto& [fd, cb] : watched_) fds.push_back(pollfd{fd, POLLIN, 0});
        }
        for (auto& job : jobs) {
            if (quit_.load()) break;
            job();
        }
        if (quit_.load()) break;
        if (!jobs.empty()) continue;  // jobs may have posted more work or changed the watch list
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) continue;  // EINTR
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            while (::read(wakeFd_, &count, sizeof count) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            std::function<void()> cb;
            {
                std::lock_guard<std::mutex> g(mutex_);
                auto it = watched_.find(fds[i].fd);
                if (it != watched_.end()) cb = it->second;
            }
            if (cb) cb();
        }
    }
    runner_.store(std::thread::id{});
}

}  // namespace pill
