/*
 * Polls the time spent suspended and compares each reading with the last. start() and stop() go
 * through the queue that runs the ticks.
 */
#include "Platform/WakeMonitor.h"

#include <time.h>

namespace pill {

namespace {
constexpr int64_t kPollMs = 1000;
constexpr int64_t kMinimumSleepMs = 1000;
}  // namespace

int64_t WakeMonitor::kernelSuspendedMs() {
    timespec boot{}, mono{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The nanosecond part may be negative: 5.1 s less 3.9 s gives 2000 - 800 = 1200 ms.
    return (static_cast<int64_t>(boot.tv_sec) - mono.tv_sec) * 1000 + (boot.tv_nsec - mono.tv_nsec) / 1'000'000;
}

WakeMonitor::WakeMonitor(std::function<void()> onWake, Clock& clock, std::function<int64_t()> suspendedMs)
    : onWake_(std::move(onWake)),
      suspendedMs_(suspendedMs ? std::move(suspendedMs) : std::function<int64_t()>(&WakeMonitor::kernelSuspendedMs)),
      queue_("wake-monitor", clock) {}

WakeMonitor::~WakeMonitor() { stop(); }

void WakeMonitor::start() {
    queue_.sync([this] {
        // Read before the first tick, so that sleep before start() is not reported.
        lastSuspendedMs_ = suspendedMs_();
        timer_ = queue_.scheduleRepeating(kPollMs, kPollMs, 100, [this] {
            int64_t now = suspendedMs_();
            bool woke = now - lastSuspendedMs_ >= kMinimumSleepMs;
            // Moved on at every tick, so two growths of 600 ms do not add up to a wake.
            lastSuspendedMs_ = now;
            if (woke && onWake_) onWake_();
        });
    });
}

void WakeMonitor::stop() {
    queue_.sync([this] { timer_.cancel(); });
}

}  // namespace pill
