#pragma once
// The one-line log writer of the recording pipeline and the session-start reply.
//
// Each call writes "[MacHelper] " + message + "\n" to standard error, whole and never interleaved with
// another thread's line, or not at all when the reader has left it full (Platform/LogLineWrite.h): a
// call waits a few milliseconds at most. No level, no time stamp: the host matches on these lines.
// Never call it from a capture callback (it formats, takes a lock and writes).
#include <cstddef>
#include <string_view>

namespace pill {

struct HelperLog {
    // A longer message is cut to this many bytes with a marker (Services/LogText.h, logValue()).
    static constexpr size_t kLogLineLimit = 16384;
    static void write(std::string_view message);
    // The same line shape on standard output, for the components whose lines go there.
    static void writeStdout(std::string_view message);
    // The raw line writer behind both; also used for lines without the prefix.
    static void writeLine(int fd, std::string_view prefix, std::string_view message);
};

}  // namespace pill
