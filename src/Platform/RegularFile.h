#pragma once
// Reading a small file that may be anything by the time it is opened: only a regular file is read, and
// nothing about the path can make the read wait.
//
// The path is opened without waiting (the open of a FIFO waits for a writer, for ever), unless asked, without
// following a symbolic link in its last step (a link could lead to a FIFO, a device or another user's file) and
// without becoming the controlling terminal; what was opened is then checked with fstat. Pure functions:
// any thread.
#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace pill {

struct RegularFileRead {
    // 0, or why nothing was read: the errno of open(2), fstat(2) or read(2), EINVAL for something other
    // than a regular file (a FIFO, a socket, a device, a folder), ELOOP for a symbolic link, EFBIG for a
    // file larger than was asked for.
    int error = 0;
    std::string text;
    // What fstat(2) said of the file opened (when it could be opened).
    struct stat info {};
};

// Whether a symbolic link in the path's last step is followed to what it names (still checked to be a
// regular file, and still opened without waiting).
enum class LastLink { refuse, follow };

// Reads `fd` to its end, or until more than `limit` bytes have come, appending them to `out`; false on a
// read error (errno telling which).
bool readUpTo(int fd, std::string& out, size_t limit);

// The whole of the regular file at `path`, when it holds at most `maxBytes`.
RegularFileRead readRegularFile(const std::string& path, size_t maxBytes, LastLink link = LastLink::refuse);

}  // namespace pill
