#include "Services/HelperLog.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace pill {

void HelperLog::writeLine(int fd, std::string_view prefix, std::string_view message) {
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix).append(message).push_back('\n');
    const char* data = line.data();
    size_t left = line.size();
    // One write per line; a pipe takes it whole up to PIPE_BUF, and a short write is finished so the
    // line is never lost.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

void HelperLog::write(std::string_view message) { writeLine(STDERR_FILENO, "[MacHelper] ", message); }

void HelperLog::writeStdout(std::string_view message) { writeLine(STDOUT_FILENO, "[MacHelper] ", message); }

}  // namespace pill
