#include "Platform/LogLineWrite.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <unordered_map>

#include "Platform/Clock.h"

namespace pill {

namespace {

// A descriptor whose lines are being dropped.
struct Backlog {
    uint64_t dropped = 0;
    bool cut = false;  // a line went out in part: the next one must start a line of its own
};

struct LogLines {
    std::mutex mutex;
    std::unordered_map<int, Backlog> backlogs;
};

LogLines& logLines() {
    // Never destroyed: threads that outlive main() may still log while the process exits.
    static LogLines* lines = new LogLines;
    return *lines;
}

// Writes what `fd` takes of `data` by `deadlineMs` (on the uptime clock); returns how much that was.
size_t writeWhileRoom(int fd, std::string_view data, int64_t deadlineMs) {
    Clock& clock = Clock::system();
    size_t done = 0;
    while (done < data.size()) {
        pollfd pfd{fd, POLLOUT, 0};
        const int64_t left = std::max<int64_t>(0, deadlineMs - clock.uptimeMs());
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // No room in time, or no reader at all (POLLERR), or no descriptor (POLLNVAL).
        if (ready <= 0 || !(pfd.revents & POLLOUT)) return done;
        // A pipe that reports room has at least PIPE_BUF bytes of it: a piece that size never blocks.
        const ssize_t n = ::write(fd, data.data() + done, std::min(data.size() - done, size_t{PIPE_BUF}));
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A descriptor that someone else made non-blocking: the next poll waits for its room.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return done;
    }
    return done;
}

}  // namespace

void writeLogLine(int fd, std::string_view line) {
    LogLines& lines = logLines();
    std::lock_guard<std::mutex> lock(lines.mutex);
    const int64_t now = Clock::system().uptimeMs();
    if (auto backlog = lines.backlogs.find(fd); backlog != lines.backlogs.end()) {
        // Lines are being dropped here: nothing waits until the descriptor takes the count of them.
        const std::string note = std::string(backlog->second.cut ? "\n" : "") + "[MacHelper] log: " +
                                 std::to_string(backlog->second.dropped) + " lines dropped while the output was full\n";
        const size_t wrote = writeWhileRoom(fd, note, now);
        if (wrote < note.size()) {
            ++backlog->second.dropped;
            if (wrote > 0) backlog->second.cut = true;
            return;
        }
        lines.backlogs.erase(backlog);
    }
    const size_t wrote = writeWhileRoom(fd, line, now + kLogLineWaitMs);
    if (wrote < line.size()) lines.backlogs[fd] = Backlog{1, wrote > 0};
}

}  // namespace pill
