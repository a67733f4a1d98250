#pragma once
// Starting a thread, which the system may refuse at any moment: the user's process limit (RLIMIT_NPROC
// counts threads, and a browser or an Electron meeting app runs hundreds), a cgroup's pids.max (systemd's
// TasksMax), or no memory for another stack. The refusal comes as std::system_error, as from std::thread;
// every caller decides what its work does without the thread. Thread-safe.
#include <functional>
#include <thread>

namespace pill {

std::thread startThread(std::function<void()> body);

// For tests: the next `count` starts through startThread() are refused as the system refuses one
// (std::system_error with EAGAIN); 0 lets every start through again.
void refuseThreadStartsForTesting(int count);

}  // namespace pill
