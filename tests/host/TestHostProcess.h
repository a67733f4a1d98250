#pragma once
// Starts a helper binary with pipes for its standard input and output (the stdio transport) and
// collects its standard error. The connection speaks frames over those pipes.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestHostConnection.h"

namespace pill::testhost {

class Process {
public:
    struct Options {
        bool stdinFromDevNull = false;  // no stdin pipe: the helper reads /dev/null
        // Standard error goes to the smallest pipe there is, which nothing reads: a host that ignores the
        // helper's log. stderrText() then has nothing.
        bool stderrUnread = false;
    };
    Process(const std::string& binary, const std::vector<std::string>& arguments, Options options);
    Process(const std::string& binary, const std::vector<std::string>& arguments)
        : Process(binary, arguments, Options{}) {}
    ~Process();  // kills a child still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    Connection& connection() { return *connection_; }

    // The helper's stdin ends.
    void closeStdin() { connection_->closeWrite(); }
    // We stop reading the helper's stdout: its next write fails with EPIPE.
    void closeStdoutReader() { connection_->closeRead(); }

    // The wait status, or nothing when the child is still running after `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    std::string stderrText() const;
    bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);
    void kill(int signal);

private:
    int pid_ = -1;
    std::unique_ptr<Connection> connection_;
    int stderrFd_ = -1;
    std::thread stderrReader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::string stderr_;
    bool stderrClosed_ = false;
    std::optional<int> status_;
};

}  // namespace pill::testhost
