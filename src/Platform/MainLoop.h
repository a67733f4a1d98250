#pragma once
// The main thread's run loop: the queue on which the application core, its stores and the SIGTERM
// handler run.
//
// async() may be called from any thread; run() executes jobs on the calling thread (the main thread) in
// submission order, plus callbacks for watched file descriptors, until quit(). Jobs posted after quit()
// are dropped.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace pill {

class MainLoop {
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    void async(std::function<void()> job);
    // Calls `onReadable` on the loop whenever `fd` can be read (or hung up). The loop does not own fd.
    void watchFd(int fd, std::function<void()> onReadable);
    void unwatchFd(int fd);

    // Runs until quit(); returns at once if quit() was already called.
    void run();
    void quit();
    bool isCurrent() const { return runner_ == std::this_thread::get_id(); }
    bool hasQuit() const { return quit_.load(); }

private:
    void wake();
    int wakeFd_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::map<int, std::function<void()>> watched_;
    std::atomic<bool> quit_{false};
    std::atomic<std::thread::id> runner_{};
};

}  // namespace pill
