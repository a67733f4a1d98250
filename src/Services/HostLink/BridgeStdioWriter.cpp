#include "Services/HostLink/BridgeStdioWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace pill {

BridgeStdioWriter::BridgeStdioWriter(int fd, std::function<void()> onStall) : fd_(fd), onStall_(std::move(onStall)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without a wake pipe a blocked write could never be given up; the process is out of descriptors.
        std::perror("[MacHelper] NativeBridge stdio writer: pipe2");
        std::abort();
    }
    wakeRead_ = UniqueFd(fds[0]);
    wakeWrite_ = UniqueFd(fds[1]);
}

void BridgeStdioWriter::abandon() {
    abandoned_.store(true);
    const char wake = 1;
    // The wake pipe is never drained: once readable it stays so, and every later poll returns at once.
    while (::write(wakeWrite_.get(), &wake, 1) < 0 && errno == EINTR) {
    }
}

int BridgeStdioWriter::writeAll(std::string_view bytes) {
    if (cut_) return ECANCELED;
    while (!bytes.empty()) {
        // Read once: an abandon() between two reads would leave a wait with no time limit and no wake pipe.
        const bool abandoned = abandoned_.load();
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wakeRead_.get(), POLLIN, 0}};
        int ready = ::poll(fds, abandoned ? 1 : 2, 0);
        if (ready == 0 && !abandoned) {
            // No room and nothing to give up: the wait has no limit, so it is announced first.
            stalled_.store(true);
            if (onStall_) onStall_();
            ready = ::poll(fds, 2, -1);
            stalled_.store(false);
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (fds[0].revents == 0) {
            if (!abandoned_.load()) continue;
            cut_ = true;
            return ECANCELED;
        }
        // POLLERR or POLLHUP: the write below reports the error (EPIPE for a reader that has gone).
        // A pipe with room takes up to PIPE_BUF bytes at once without blocking.
        const ssize_t n = ::write(fd_, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return n < 0 ? errno : EIO;  // a write that takes nothing would loop forever
    }
    return 0;
}

}  // namespace pill
