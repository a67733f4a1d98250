#pragma once
// What a chunk write or its free-space check can fail with.
//
// diskFull is kept apart from every other failure: the recorder reports it as "DISK_FULL" with the byte
// count, anything else as "DISK_ERROR" with the text. what() is the text the host and the log see.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pill {

class ChunkWriterError : public std::runtime_error {
public:
    enum class Kind { diskFull, io };

    // "disk full: <availableBytes> bytes available"
    static ChunkWriterError diskFull(int64_t availableBytes);
    // "chunk write failed: <text>"
    static ChunkWriterError io(std::string text);
    // The error for the errno of a failed POSIX call: ENOSPC is diskFull(0), anything else
    // io("<context>: <strerror text> (<errno>)").
    static ChunkWriterError fromErrno(int errorNumber, const std::string& context);

    Kind kind() const { return kind_; }
    // The count carried by diskFull; 0 for io.
    int64_t availableBytes() const { return availableBytes_; }

private:
    ChunkWriterError(Kind kind, int64_t availableBytes, const std::string& text)
        : std::runtime_error(text), kind_(kind), availableBytes_(availableBytes) {}

    Kind kind_;
    int64_t availableBytes_;
};

}  // namespace pill
