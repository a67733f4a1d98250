#pragma once
// Tells when the machine has woken from sleep.
//
// CLOCK_MONOTONIC stops while the machine sleeps and CLOCK_BOOTTIME does not, so their difference grows
// by the time spent asleep. A 1 s timer on the monitor's own queue watches that difference and calls
// onWake (on that queue) when it has grown by at least a second.
#include <cstdint>
#include <functional>
#include <memory>

#include "Platform/Clock.h"
#include "Platform/SerialQueue.h"

namespace pill {

class WakeMonitor {
public:
    // `suspendedMs` reads the time spent asleep since boot; the default reads the two kernel clocks.
    explicit WakeMonitor(std::function<void()> onWake, Clock& clock = Clock::system(),
                         std::function<int64_t()> suspendedMs = {});
    ~WakeMonitor();
    WakeMonitor(const WakeMonitor&) = delete;
    WakeMonitor& operator=(const WakeMonitor&) = delete;

    void start();
    void stop();
    static int64_t kernelSuspendedMs();

    SerialQueue& queue() { return queue_; }

private:
    std::function<void()> onWake_;
    std::function<int64_t()> suspendedMs_;
    SerialQueue queue_;
    QueueTimer timer_;
    int64_t lastSuspendedMs_ = 0;
};

}  // namespace pill
