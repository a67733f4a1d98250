#pragma once
// The one-line log writer of the recording pipeline and the session-start reply.
//
// Each call becomes exactly one write(2) of "[MacHelper] " + message + "\n" to standard error, so lines
// from different threads never interleave inside a line. No lock, no level, no time stamp: the host
// matches on these lines. Never call it from a capture callback (it formats and writes).
#include <cstddef>
#include <string_view>

namespace pill {

struct HelperLog {
    // A longer message is cut to this many bytes with a marker (Services/LogText.h, logValue()).
    static constexpr size_t kLogLineLimit = 16384;
    static void write(std::string_view message);
    // The same line shape on standard output, for the components whose lines go there.
    static void writeStdout(std::string_view message);
    // The raw single-write line writer behind both; also used for lines without the prefix.
    static void writeLine(int fd, std::string_view prefix, std::string_view message);
};

}  // namespace pill
