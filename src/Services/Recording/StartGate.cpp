/*
 * Passes one result between threads, with the lock settling whether the finisher or the time-out
 * came first.
 */
#include "Services/Recording/StartGate.h"

namespace pill {

bool StartGate::finish(Result result) {
    bool taken;
    {
        std::lock_guard<std::mutex> g(lock_);
        taken = !abandoned_;
        if (taken) result_ = std::move(result);
    }
    done_.signal();
    return taken;
}

std::optional<StartGate::Result> StartGate::wait(int64_t timeoutMs) {
    if (done_.wait(timeoutMs)) {
        std::lock_guard<std::mutex> g(lock_);
        return result_;
    }
    std::lock_guard<std::mutex> g(lock_);
    // finish() may have stored its result between the time-out and this lock; it returned true, so
    // the result must be taken here.
    if (result_) return result_;
    abandoned_ = true;
    return std::nullopt;
}

}  // namespace pill
