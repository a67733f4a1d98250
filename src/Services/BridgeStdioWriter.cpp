/*
 * Writes a whole byte range to a descriptor, carrying on after partial writes and interrupting
 * signals, and returns 0 or an errno value.
 */
#include "Services/BridgeStdioWriter.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace pill {

int BridgeStdioWriter::writeAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n > 0) {
            data += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            // No time limit: the calling thread sleeps here until the descriptor takes bytes again
            // or reports an error.
            if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return errno;
            continue;
        }
        return n < 0 ? errno : EIO;  // a write that takes nothing would loop forever
    }
    return 0;
}

}  // namespace pill
