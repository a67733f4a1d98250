#pragma once
// Writes whole frames to the host link's output descriptor: partial writes are continued, EINTR is
// retried, and a descriptor that is full is waited on until it takes more. The descriptor is never
// closed here.
//
// The wait can be given up: a host that has stopped reading its pipe must not keep the helper from
// ending. Each write hands the descriptor at most PIPE_BUF bytes, and only once poll() says it has room,
// so a blocking pipe never blocks inside write(); the wait itself is a poll() that abandon() ends.
//
// Thread contract: writeAll() from one thread at a time (the link queue), so frames never interleave;
// onStall runs on that thread; abandon() and isStalled() from any thread.
#include <atomic>
#include <functional>
#include <string_view>

#include "Platform/UniqueFd.h"

namespace pill {

class BridgeStdioWriter {
public:
    // `onStall` runs each time a write finds the descriptor full and is about to wait for it without a
    // limit, after isStalled() has turned true.
    explicit BridgeStdioWriter(int fd, std::function<void()> onStall = {});
    BridgeStdioWriter(const BridgeStdioWriter&) = delete;
    BridgeStdioWriter& operator=(const BridgeStdioWriter&) = delete;

    // 0 when every byte was written, otherwise the errno of the failure (EPIPE when the reader has gone;
    // SIGPIPE must be ignored for that, see Platform/BrokenPipe.h). ECANCELED when the writer was
    // abandoned and the descriptor had no room: the frame may then have gone out in part, so nothing is
    // written after it (the host would read the rest of the stream as garbage).
    int writeAll(std::string_view bytes);
    // From now on no write waits: one waiting now returns at once, later ones write only what the
    // descriptor takes without waiting.
    void abandon();
    // Whether a write was given up: nothing more is written (writer's thread only).
    bool isCut() const { return cut_; }
    // Whether a write is waiting for a descriptor that has no room (any thread).
    bool isStalled() const { return stalled_.load(); }

private:
    const int fd_;
    const std::function<void()> onStall_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> stalled_{false};
    bool cut_ = false;  // a write was given up; writer's thread only
};

}  // namespace pill
