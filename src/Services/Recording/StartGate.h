#pragma once
// The hand-over of one system-audio start result from the shared concurrent queue to the recorder's
// queue, which waits for it a bounded time.
//
// Thread-safe. The lock makes the result and the abandoned flag agree: a start that finishes after the
// waiter gave up always learns it (finish() returns false) and must stop its capture; a start that
// finishes just at the time-out is still taken by the waiter.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Clock.h"
#include "Platform/Semaphore.h"

namespace pill {

class StartGate {
public:
    struct Result {
        bool ok = false;
        std::string error;  // the failure's text when not ok
    };

    explicit StartGate(Clock& clock) : done_(clock) {}

    // Stores the result unless the waiter gave up; returns false when it did.
    bool finish(Result result);
    // The result, or nothing after timeoutMs (the gate is then abandoned).
    std::optional<Result> wait(int64_t timeoutMs);

private:
    std::mutex lock_;
    Semaphore done_;
    std::optional<Result> result_;
    bool abandoned_ = false;
};

}  // namespace pill
