#pragma once
// Shared pieces of the host-link tests: a log sink that records lines per stream, and a link over two
// in-process pipes with the test host's connection on the other ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "Platform/BrokenPipe.h"
#include "Services/HostLink/NativeBridgeClient.h"
#include "TestHostConnection.h"

namespace pill::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class LogCapture {
public:
    BridgeLogSink sink() {
        return [this](BridgeLogStream stream, std::string_view line) {
            std::lock_guard<std::mutex> g(mutex_);
            (stream == BridgeLogStream::standardError ? err_ : out_).emplace_back(line);
            cv_.notify_all();
        };
    }
    std::vector<std::string> err() const {
        std::lock_guard<std::mutex> g(mutex_);
        return err_;
    }
    std::vector<std::string> out() const {
        std::lock_guard<std::mutex> g(mutex_);
        return out_;
    }
    size_t count(const std::string& line) const {
        std::lock_guard<std::mutex> g(mutex_);
        return countLocked(line);
    }
    // Waits until standard error has shown `line` at least `times` times.
    bool waitFor(const std::string& line, size_t times = 1, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return countLocked(line) >= times; });
    }
    bool waitForStdout(const std::string& line, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : out_)
                if (l == line) return true;
            return false;
        });
    }

private:
    size_t countLocked(const std::string& line) const {
        size_t n = 0;
        for (const auto& l : err_) n += l == line;
        return n;
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> err_;
    std::vector<std::string> out_;
};

// A client in standard-input/output mode whose descriptors are pipes to a test-host connection.
struct PipeLink {
    explicit PipeLink(Clock& clock) {
        ignoreBrokenPipeSignal();
        int toHelper[2], toHost[2];
        EXPECT_EQ(pipe2(toHelper, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(toHost, O_CLOEXEC), 0);
        helperIn = toHelper[0];
        helperOut = toHost[1];
        host = std::make_unique<testhost::Connection>(toHost[0], toHelper[1]);
        NativeBridgeClient::Options options;
        options.clock = &clock;
        options.log = logs.sink();
        options.onParentLoss = [this] {
            std::lock_guard<std::mutex> g(mutex);
            ++parentLosses;
            cv.notify_all();
        };
        client = std::make_unique<NativeBridgeClient>(helperIn, helperOut, options);
    }
    ~PipeLink() {
        client.reset();
        host.reset();
        ::close(helperIn);
        ::close(helperOut);
    }
    bool waitParentLoss(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return parentLosses > 0; });
    }
    int parentLossCount() {
        std::lock_guard<std::mutex> g(mutex);
        return parentLosses;
    }
    // Everything queued on the link before this call has run (due timers included) and its frames are
    // on their way: the barrier event arrives at the host after them.
    void barrier() {
        ASSERT_TRUE(client->sendEventWithResult("test.barrier"));
        ASSERT_TRUE(host->waitForEvent("test.barrier", 5s));
    }

    LogCapture logs;
    int helperIn = -1;
    int helperOut = -1;
    std::unique_ptr<testhost::Connection> host;
    std::unique_ptr<NativeBridgeClient> client;
    std::mutex mutex;
    std::condition_variable cv;
    int parentLosses = 0;
};

// The outcome of one request of the helper. The completion holds it, so a test that ends early never
// leaves the link a waiter pointing into a finished stack frame.
class RequestOutcome : public std::enable_shared_from_this<RequestOutcome> {
public:
    static std::shared_ptr<RequestOutcome> make() { return std::make_shared<RequestOutcome>(); }
    NativeBridgeClient::RequestCompletion completion() {
        return [self = shared_from_this()](std::optional<Json> value) {
            std::lock_guard<std::mutex> g(self->mutex_);
            ++self->calls_;
            self->result_ = std::move(value);
            self->cv_.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return calls_ > 0; });
    }
    int callCount() const {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    std::optional<Json> result() const {
        std::lock_guard<std::mutex> g(mutex_);
        return result_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int calls_ = 0;
    std::optional<Json> result_;
};

// Collects what the link hands to its callbacks, safely across threads.
template <typename T>
class Collected {
public:
    void add(T value) {
        std::lock_guard<std::mutex> g(mutex_);
        values_.push_back(std::move(value));
        cv_.notify_all();
    }
    bool waitCount(size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
    }
    std::vector<T> values() const {
        std::lock_guard<std::mutex> g(mutex_);
        return values_;
    }
    size_t size() const {
        std::lock_guard<std::mutex> g(mutex_);
        return values_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> values_;
};

}  // namespace pill::test
