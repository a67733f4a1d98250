/*
 * Writes in a loop whose pointer and remaining size move together: if 4 of 10 bytes are taken, the
 * next write starts at byte 4 with 6 left.
 */
#include "Platform/FullWrite.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace pill {

int writeFully(int fd, const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, next, size);
        if (n > 0) {
            next += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            // Waits without a time limit; a broken descriptor is reported by the next write.
            if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return errno;
            continue;
        }
        return n < 0 ? errno : EIO;  // a write that takes nothing would loop forever
    }
    return 0;
}

}  // namespace pill
