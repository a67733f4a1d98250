#include "Platform/FileLock.h"

#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

namespace pill {

namespace {
// How often a lock held by another is tried again.
constexpr useconds_t kRetryUs = 20'000;
}  // namespace

bool lockExclusivelyWithin(int fd, Clock& clock, int64_t waitMs) {
    const int64_t deadline = clock.uptimeMs() + waitMs;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (clock.uptimeMs() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        ::usleep(kRetryUs);
    }
    return true;
}

}  // namespace pill
