#pragma once
// The shared concurrent queue: tasks start at once on a pooled thread and may run side by side.
//
// Used for work that may block for long (starting or stopping an audio capture) so that a serial queue
// never waits on it. Idle threads are kept for a while and reused. Thread-safe.
#include <functional>

namespace pill {

class ConcurrentQueue {
public:
    static ConcurrentQueue& shared();
    void async(std::function<void()> task);

private:
    ConcurrentQueue() = default;
};

}  // namespace pill
