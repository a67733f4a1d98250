#pragma once
// Writes whole frames to the host link's output descriptor: partial writes are continued, EINTR is
// retried and a non-blocking descriptor is waited on until it takes more. The descriptor is never
// closed here. Call it from one thread at a time (the link queue), so frames never interleave.
#include <string_view>

namespace pill {

struct BridgeStdioWriter {
    // 0 when every byte was written, otherwise the errno of the failure (EPIPE when the reader has gone;
    // SIGPIPE must be ignored for that, see Platform/BrokenPipe.h).
    static int writeAll(int fd, std::string_view bytes);
};

}  // namespace pill
