#include "Services/HelperLog.h"

#include "Platform/LogLineWrite.h"
#include "Services/LogText.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace pill {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Control characters written out as escapes: a line break inside a name another application chose would
// start a line of its own, which the host would read as the helper's.
std::string escapedControls(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isControl(c)) {
            out.push_back(ch);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

void HelperLog::writeLine(int fd, std::string_view prefix, std::string_view message) {
    // A line is cut where it would carry more than a few values' worth: whatever reached it from
    // outside (a host's name or label) cannot make one line megabytes long.
    std::string bounded;
    if (message.size() > kLogLineLimit) {
        bounded = logValue(message, kLogLineLimit);
        message = bounded;
    }
    // One call, one line, whatever text from outside it carries.
    std::string escaped;
    if (std::any_of(message.begin(), message.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
        escaped = escapedControls(message);
        message = escaped;
    }
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix).append(message).push_back('\n');
    // Never waits on a reader that has stopped reading: a line it does not take in a few milliseconds is
    // dropped and counted, rather than holding whichever thread logged it (and the helper's end with it).
    writeLogLine(fd, line);
}

void HelperLog::write(std::string_view message) { writeLine(STDERR_FILENO, "[MacHelper] ", message); }

void HelperLog::writeStdout(std::string_view message) { writeLine(STDOUT_FILENO, "[MacHelper] ", message); }

}  // namespace pill
