#pragma once
// A unix-socket proxy in front of an audio server that holds every new connection until released, then
// forwards bytes both ways: a server that is slow to answer, for start time-out tests.
//
// Thread contract: the proxy runs its own thread; release(), accepted() and closed() from any thread.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace pill::test {

class StallingSocketProxy {
public:
    // Listens on `socketPath` and forwards to the unix socket `targetPath`.
    StallingSocketProxy(std::filesystem::path socketPath, std::filesystem::path targetPath);
    ~StallingSocketProxy();
    StallingSocketProxy(const StallingSocketProxy&) = delete;
    StallingSocketProxy& operator=(const StallingSocketProxy&) = delete;

    std::string address() const { return "unix:" + socketPath_.string(); }
    void release() { released_.store(true); }
    int accepted() const { return accepted_.load(); }
    // Forwarded connections that have ended.
    int closed() const { return closed_.load(); }

private:
    void run();
    std::filesystem::path socketPath_;
    std::filesystem::path targetPath_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> released_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

}  // namespace pill::test
