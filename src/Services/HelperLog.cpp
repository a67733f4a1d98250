#include "Services/HelperLog.h"

#include "Platform/FullWrite.h"
#include "Services/LogText.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace pill {

void HelperLog::writeLine(int fd, std::string_view prefix, std::string_view message) {
    // A line is cut where it would carry more than a few values' worth: whatever reached it from
    // outside (a host's name or label) cannot make one line megabytes long.
    std::string bounded;
    if (message.size() > kLogLineLimit) {
        bounded = logValue(message, kLogLineLimit);
        message = bounded;
    }
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix).append(message).push_back('\n');
    // One write per line; a pipe takes it whole up to PIPE_BUF, and a short write is finished so the
    // line is never lost. A line that cannot be written is dropped: there is nowhere else to say so.
    (void)writeFully(fd, line.data(), line.size());
}

void HelperLog::write(std::string_view message) { writeLine(STDERR_FILENO, "[MacHelper] ", message); }

void HelperLog::writeStdout(std::string_view message) { writeLine(STDOUT_FILENO, "[MacHelper] ", message); }

}  // namespace pill
