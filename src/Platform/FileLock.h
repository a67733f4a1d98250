#pragma once
// An exclusive lock (flock) on an open file, waited for a bounded time on an injected Clock, so that a test
// can run the wait out by advancing time. The lock belongs to the open file: it goes with its last
// descriptor, and with the process however it ends, so a process that died leaves no lock held.
#include <cstdint>

#include "Platform/Clock.h"

namespace pill {

// True once `fd` holds the lock. False when another holds it still after `waitMs` on `clock` (errno
// EWOULDBLOCK) or when it cannot be locked at all (errno telling why).
bool lockExclusivelyWithin(int fd, Clock& clock, int64_t waitMs);

}  // namespace pill
